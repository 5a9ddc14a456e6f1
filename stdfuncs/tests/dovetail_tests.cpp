// The standard function module as the script engine meets it: loaded by name, its names listed
// by GetModeFunc, its exports called with parameter lists. Files are real files in a private
// folder (the application directory of the test), the time comes from a manual clock, and the
// local time zone is fixed at UTC+8 so that local and UTC time differ.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/encoding.h"
#include "platform/module_loader.h"
#include "test_support.h"
#include "value/param_list.h"

namespace {

using xvc::test::ScopedEnv;
using xvc::test::TempDir;

// The static local loads the module on the first call and keeps the handle for every later one, so
// all tests share one loaded module. A failed load is kept as null as well and is not tried again.
void* Module() {
  static void* module = xvc::LoadModule("Dovetail");
  return module;
}

// Looks the name up in the shared module and casts the address without any check of its signature.
// It suits the script functions, which take a parameter list and a result; GetModeFunc takes a
// name list and needs its own cast.
ScriptModuleFunc Export(const std::string& name) {
  return reinterpret_cast<ScriptModuleFunc>(xvc::FindExport(Module(), name.c_str()));
}

// Values with every slot given, for the cases where a slot the type does not select matters.
CScriptVar Slots(int32_t type, int32_t i, float f, const std::string& t) {
  // Each field is set by hand, so the slots that the type does not select hold exactly what the
  // caller gave. Slots(kVarInt, 5, 0, "slot.txt") is an integer whose stored text is still a path,
  // which is what copyfile reads.
  CScriptVar v;
  v.type = type;
  v.intValue = i;
  v.floatValue = f;
  v.textValue = t;
  return v;
}
// These short forms leave the unselected slots at zero or empty. A row whose outcome depends on
// such a slot has to use Slots instead.
CScriptVar I(int32_t v) { return Slots(kVarInt, v, 0, ""); }
CScriptVar F(float v) { return Slots(kVarFloat, 0, v, ""); }
CScriptVar T(const std::string& v) { return Slots(kVarText, 0, 0, v); }
// The text slot is empty here, so functions that cut or search an unset value are expected to see
// an empty text.
CScriptVar U() { return Slots(kVarUnset, 0, 0, ""); }
// Script texts are GBK; the table is written in UTF-8.
CScriptVar G(const std::string& utf8) { return T(xvc::Utf8ToGbk(utf8)); }

// What the script sees of a value: its type and the slot that type selects.
std::string Describe(const CScriptVar& v) {
  // Two values count as equal when these texts are equal, so differences in the unselected slots
  // go unnoticed. To check such a slot, a row needs a call that makes it the selected one: cint of
  // an unset value turns the 777 of kBefore into "int 777".
  char buf[64];
  switch (v.type) {
    case kVarInt: return "int " + std::to_string(v.intValue);
    // Nine significant digits are enough to tell any two different 32-bit floats apart, so no
    // rounding in the text can hide a wrong result.
    case kVarFloat: std::snprintf(buf, sizeof buf, "float %.9g", double{v.floatValue}); return buf;
    case kVarText: return "text \"" + v.textValue + "\"";
    // An unset value shows none of its slots, whatever they hold.
    default: return "unset";
  }
}

// The result variable before every call: a float whose other slots hold something too, so
// that "untouched", "keeps its text" and "keeps its integer" can be told apart.
const CScriptVar kBefore = Slots(kVarFloat, 777, 7.5f, "old");

// One expectation about the disk after a call: a file with this content, a folder, or nothing at
// all. An empty string means an empty file, which is not the same as nullopt.
struct FileState {
  std::string path;                    // UTF-8, relative to the application directory
  std::optional<std::string> content;  // nullopt: nothing must exist there
};
// This marker shares the string type with real contents, so no test file may contain exactly this
// text. It stands above kRows because the rows copy it while they are built, and objects in one
// source file are initialized in the order of their definitions.
const std::string kFolder = "<folder>";  // the content of a FileState that is a folder

// One call and everything expected of it. Rows are filled by position, so a new field belongs at
// the end and needs a default; otherwise the existing rows would shift or have to be extended.
struct Row {
  std::string label;
  std::string func;
  std::vector<CScriptVar> args;
  // This is compared even when the call gets no target. Such rows give kBefore, because the
  // variable was never handed to the function.
  CScriptVar result;                       // the result after the call (started as kBefore)
  // It may be shorter than args, and the arguments beyond it are not compared. It may not be
  // longer, since RunRow reads the arguments with at(), which throws past the end.
  std::vector<CScriptVar> argsAfter = {};  // when given: the first arguments after the call
  std::vector<FileState> files = {};
  // Unlike the two lists above, the empty default is itself an expectation: the call must write
  // nothing to standard error.
  std::string stderrText = "";             // only msgbox (without a QApplication) writes
  bool withTarget = true;                  // false: the call line has no result variable
};

// Converting a NaN to an integer with a plain cast is undefined in C++, so cint needs a chosen
// answer for it; the row that uses this constant fixes that answer at 0.
const float kNaN = std::nanf("");

// Rows run in order against one folder: the file rows build on what earlier rows left.
const std::vector<Row> kRows = {
    // cstr
    {"cstr of a float has three decimals", "cstr", {F(2.5f)}, T("2.500")},
    {"cstr of an integer", "cstr", {I(-7)}, T("-7")},
    {"cstr of a text is the text", "cstr", {G("中文")}, G("中文")},
    {"cstr without argument does nothing", "cstr", {}, kBefore},
    {"cstr of an unset value keeps the text, typed as text", "cstr", {U()}, T("old")},
    {"cstr without target does nothing visible", "cstr", {F(1)}, kBefore, {}, {}, "", false},

    // cint, clng, cdbl: one function under three names, always an integer
    {"cint of a float truncates", "cint", {F(2.9f)}, I(2)},
    {"cdbl of a float gives an integer too", "cdbl", {F(2.9f)}, I(2)},
    {"clng of a negative float truncates toward zero", "clng", {F(-2.9f)}, I(-2)},
    {"cint of an integer", "cint", {I(123)}, I(123)},
    {"cint of a text reads its leading digits", "cint", {T("12ab")}, I(12)},
    {"cint of a text without digits", "cint", {T("ab12")}, I(0)},
    {"cint skips leading blanks and reads a sign", "cint", {T("  -34x")}, I(-34)},
    {"cint reads a plus sign", "clng", {T("+7")}, I(7)},
    {"cint of a sign alone", "cint", {T("-")}, I(0)},
    {"cint of a huge text number sticks to the limit", "cint", {T("99999999999")}, I(2147483647)},
    {"cint of a huge negative text number", "cint", {T("-99999999999")}, I(-2147483647 - 1)},
    {"cint of a float beyond 32 bits sticks to the limit", "cint", {F(1e20f)}, I(2147483647)},
    {"cint of a float below 32 bits", "cdbl", {F(-1e20f)}, I(-2147483647 - 1)},
    {"cint of NaN", "cint", {F(kNaN)}, I(0)},
    {"cint of an unset value keeps the integer", "cint", {U()}, I(777)},
    {"cint without argument does nothing", "cint", {}, kBefore},

    // leftstr
    {"leftstr", "leftstr", {T("abcdef"), I(3)}, T("abc")},
    {"leftstr with count 0", "leftstr", {T("abcdef"), I(0)}, T("")},
    {"leftstr with a count past the end", "leftstr", {T("abcdef"), I(10)}, T("abcdef")},
    {"leftstr with a negative count", "leftstr", {T("abcdef"), I(-1)}, T("")},
    {"leftstr of an integer", "leftstr", {I(12345), I(2)}, T("12")},
    {"leftstr of a float cuts its three-decimal form", "leftstr", {F(2.5f), I(4)}, T("2.50")},
    {"leftstr counts bytes of GBK", "leftstr", {G("中文"), I(2)}, G("中")},
    {"leftstr may cut a GBK character in two", "leftstr", {G("中文"), I(1)}, T("\xD6")},
    {"leftstr with a float count", "leftstr", {T("abcdef"), F(2.9f)}, T("ab")},
    {"leftstr with a text count", "leftstr", {T("abcdef"), T("3x")}, T("abc")},
    {"leftstr with an unset count", "leftstr", {T("abcdef"), Slots(kVarUnset, 4, 0, "")}, T("")},
    {"leftstr of an unset value", "leftstr", {U(), I(3)}, T("")},
    {"leftstr with one argument does nothing", "leftstr", {T("abc")}, kBefore},

    // rightstr
    {"rightstr", "rightstr", {T("abcdef"), I(2)}, T("ef")},
    {"rightstr with a count past the length", "rightstr", {T("abcdef"), I(10)}, T("abcdef")},
    {"rightstr with count 0", "rightstr", {T("abcdef"), I(0)}, T("")},
    {"rightstr with a negative count", "rightstr", {T("abcdef"), I(-3)}, T("")},
    {"rightstr with the largest count", "rightstr", {T("abc"), I(2147483647)}, T("abc")},
    {"rightstr with the smallest count", "rightstr", {T("abc"), I(-2147483647 - 1)}, T("")},
    {"rightstr counts bytes of GBK", "rightstr", {G("中文"), I(2)}, G("文")},
    {"rightstr with one argument does nothing", "rightstr", {T("abc")}, kBefore},

    // midstr
    {"midstr", "midstr", {T("abcdef"), I(2), I(3)}, T("cde")},
    {"midstr with a negative start", "midstr", {T("abcdef"), I(-2), I(3)}, T("abc")},
    {"midstr running past the end", "midstr", {T("abcdef"), I(4), I(10)}, T("ef")},
    {"midstr starting at the end", "midstr", {T("abcdef"), I(6), I(1)}, T("")},
    {"midstr starting beyond the end", "midstr", {T("abcdef"), I(10), I(1)}, T("")},
    {"midstr with a negative count", "midstr", {T("abcdef"), I(1), I(-1)}, T("")},
    {"midstr with start and count at the limit", "midstr",
     {T("abcdef"), I(2147483647), I(2147483647)}, T("")},
    {"midstr with the largest count", "midstr", {T("abcdef"), I(1), I(2147483647)}, T("bcdef")},
    {"midstr with text start and float count", "midstr", {T("abcdef"), T(" 1"), F(2.5f)}, T("bc")},
    {"midstr with two arguments does nothing", "midstr", {T("abcdef"), I(2)}, kBefore},

    // findstr
    {"findstr", "findstr", {T("abcabc"), T("bc")}, I(1)},
    {"findstr of an empty text", "findstr", {T("abc"), T("")}, I(0)},
    {"findstr without an occurrence", "findstr", {T("abc"), T("x")}, I(-1)},
    {"findstr in an empty text", "findstr", {T(""), T("a")}, I(-1)},
    {"findstr of integers", "findstr", {I(12345), I(34)}, I(2)},
    {"findstr in the three-decimal form of a float", "findstr", {F(2.5f), T("500")}, I(2)},
    {"findstr counts bytes of GBK", "findstr", {G("中文abc"), T("a")}, I(4)},
    {"findstr with an unset value", "findstr", {U(), T("")}, I(0)},
    {"findstr with one argument does nothing", "findstr", {T("abc")}, kBefore},

    // lenstr
    {"lenstr of two Chinese characters", "lenstr", {G("中文")}, I(4)},
    {"lenstr of a float", "lenstr", {F(2.5f)}, I(5)},
    {"lenstr of a negative integer", "lenstr", {I(-12)}, I(3)},
    {"lenstr of an unset value", "lenstr", {U()}, I(0)},
    {"lenstr without argument does nothing", "lenstr", {}, kBefore},

    // the clock stands at 2008-03-05 01:03:07.042 UTC, 09:03:07.042 local
    {"getnowdaystr", "getnowdaystr", {}, T("2008-03-05")},
    {"getnowtimestr", "getnowtimestr", {}, T("2008-03-05 09:03:07")},
    {"getnowalltimestr", "getnowalltimestr", {}, T("20080305090307042")},
    {"getnowtimedata fills six out variables", "getnowtimedata",
     {U(), T("x"), F(1), I(0), U(), U()}, kBefore,
     {I(2008), I(3), I(5), I(9), I(3), I(7)}},
    {"getnowtimedata with two variables", "getnowtimedata", {U(), U()}, kBefore, {I(2008), I(3)}},
    {"getnowtimedata leaves a seventh variable alone", "getnowtimedata",
     {U(), U(), U(), U(), U(), U(), T("x")}, kBefore,
     {I(2008), I(3), I(5), I(9), I(3), I(7), T("x")}},

    // timestrtodata
    {"timestrtodata fills six out variables", "timestrtodata",
     {T("2008-03-15 09:30:05"), U(), U(), U(), U(), U(), U()}, kBefore,
     {T("2008-03-15 09:30:05"), I(2008), I(3), I(15), I(9), I(30), I(5)}},
    {"timestrtodata of a date alone sets the time to 0", "timestrtodata",
     {T("2008-03-15"), F(1), F(1), F(1), F(1), F(1), F(1)}, kBefore,
     {T("2008-03-15"), I(2008), I(3), I(15), I(0), I(0), I(0)}},
    {"timestrtodata of a text that does not match", "timestrtodata",
     {T("today"), I(5), I(5), I(5)}, kBefore, {T("today"), I(0), I(0), I(0)}},
    {"timestrtodata stops where a separator is missing", "timestrtodata",
     {T("2008/03/15"), U(), U()}, kBefore, {T("2008/03/15"), I(2008), I(0)}},
    {"timestrtodata takes any blanks, or none, between date and time", "timestrtodata",
     {T("2008-3-15\t 9:30:5"), U(), U(), U(), U(), U(), U()}, kBefore,
     {T("2008-3-15\t 9:30:5"), I(2008), I(3), I(15), I(9), I(30), I(5)}},
    {"timestrtodata reads the stored text of an integer", "timestrtodata",
     {Slots(kVarInt, 1, 0, "2001-2-3 4:5:6"), U(), U(), U()}, kBefore,
     {I(1), I(2001), I(2), I(3)}},
    {"timestrtodata only retypes a seventh variable", "timestrtodata",
     {T("2008-03-15 09:30:05"), U(), U(), U(), U(), U(), U(), Slots(kVarText, 42, 0, "t")},
     kBefore, {T("2008-03-15 09:30:05"), I(2008), I(3), I(15), I(9), I(30), I(5), I(42)}},
    {"timestrtodata without argument does nothing", "timestrtodata", {}, kBefore},

    // copyfile(target, source); the folder holds src.txt, keep.txt, gone.txt and sub/
    {"copyfile with one argument does nothing", "copyfile", {T("made.txt")}, I(0), {},
     {{"made.txt", std::nullopt}}},
    {"copyfile copies the second path to the first", "copyfile", {T("made.txt"), T("src.txt")},
     I(1), {}, {{"made.txt", "hello"}, {"src.txt", "hello"}}},
    {"copyfile replaces an existing file", "copyfile", {T("keep.txt"), T("src.txt")}, I(1), {},
     {{"keep.txt", "hello"}}},
    {"copyfile of a missing source", "copyfile", {T("other.txt"), T("missing.txt")}, I(0), {},
     {{"other.txt", std::nullopt}}},
    {"copyfile with an empty target", "copyfile", {T(""), T("src.txt")}, I(0)},
    {"copyfile with an empty source", "copyfile", {T("other.txt"), T("")}, I(0), {},
     {{"other.txt", std::nullopt}}},
    {"copyfile with three arguments does nothing", "copyfile",
     {T("other.txt"), T("src.txt"), T("x")}, I(0), {}, {{"other.txt", std::nullopt}}},
    {"copyfile onto its own source keeps the file", "copyfile", {T("src.txt"), T("src.txt")},
     I(0), {}, {{"src.txt", "hello"}}},
    {"copyfile onto another spelling of its source keeps the file", "copyfile",
     {T("sub\\..\\src.txt"), T("src.txt")}, I(0), {}, {{"src.txt", "hello"}}},
    {"copyfile takes GBK paths with backslashes", "copyfile", {G("sub\\副本.txt"), T("src.txt")},
     I(1), {}, {{"sub/副本.txt", "hello"}}},
    {"copyfile reads the stored text of an integer", "copyfile",
     {Slots(kVarInt, 5, 0, "slot.txt"), T("src.txt")}, I(1), {}, {{"slot.txt", "hello"}}},
    {"copyfile without target still copies", "copyfile", {T("quiet.txt"), T("src.txt")}, kBefore,
     {}, {{"quiet.txt", "hello"}}, "", false},

    // delfile
    {"delfile deletes a file", "delfile", {T("gone.txt")}, I(1), {}, {{"gone.txt", std::nullopt}}},
    {"delfile of a missing file", "delfile", {T("gone.txt")}, I(0)},
    {"delfile without argument", "delfile", {}, I(0)},
    {"delfile of an empty path", "delfile", {T("")}, I(0), {}, {{"", kFolder}}},
    {"delfile leaves a folder alone", "delfile", {T("sub")}, I(0), {},
     {{"sub/副本.txt", "hello"}}},
    {"delfile leaves an empty folder alone", "delfile", {T("empty")}, I(0), {},
     {{"empty", kFolder}}},
    {"delfile takes GBK paths with backslashes", "delfile", {G("sub\\副本.txt")}, I(1), {},
     {{"sub/副本.txt", std::nullopt}}},
    {"delfile without target still deletes", "delfile", {T("quiet.txt")}, kBefore, {},
     {{"quiet.txt", std::nullopt}}, "", false},

    // msgbox in a process without a QApplication
    {"msgbox shows a float with two decimals", "msgbox", {F(2.5f)}, I(0), {}, {}, "2.50\n"},
    {"msgbox shows GBK text as UTF-8", "msgbox", {G("通话结束")}, I(0), {}, {}, "通话结束\n"},
    {"msgbox shows an integer", "msgbox", {I(42)}, I(0), {}, {}, "42\n"},
    {"msgbox of an unset value shows an empty text", "msgbox", {U()}, I(0), {}, {}, "\n"},
    {"msgbox without argument shows nothing", "msgbox", {}, I(0)},
    {"msgbox without target still shows", "msgbox", {T("x")}, kBefore, {}, {}, "x\n", false},
};

// The local time zone for one scope. The C library reads TZ again only when told to.
class LocalZone {
public:
  // The member is built before the constructor body runs, so tzset() already finds the new TZ
  // value.
  explicit LocalZone(const char* tz) : m_tz(std::in_place, "TZ", tz) { tzset(); }
  ~LocalZone() {
    // The variable has to be given back before tzset() reads it. Left to the normal order, the
    // member would end after this body, and the C library would keep the zone of the test.
    m_tz.reset();
    tzset();
  }

private:
  std::optional<ScopedEnv> m_tz;
};

// The clock of the table, taken out again afterwards.
class FixedTime {
public:
  // The clock starts on a whole second, and the 42 added here are the milliseconds at the end of
  // the expected "20080305090307042". The module gets a pointer to the member, so this object must
  // live as long as the calls that read the time.
  FixedTime() {
    m_clock.Advance(42);
    xvc::SetSystemClock(&m_clock);
  }
  // A destructor body runs before the members are destroyed, so the system clock is detached while
  // m_clock still exists.
  ~FixedTime() { xvc::SetSystemClock(nullptr); }

private:
  // In a POSIX TZ value the number is what must be added to local time to reach UTC, so -8 means
  // eight hours ahead of it: 01:03:07 UTC becomes 09:03:07 local.
  LocalZone m_zone{"CST-8"};
  xvc::ManualClock m_clock{1204678987};  // 2008-03-05 01:03:07 UTC
};

// Turns what is on disk into the form a FileState uses. The folder test comes first because a
// folder also exists, and would otherwise be read as if it were a file. An empty path stands for
// the test folder itself, which the row that deletes "" expects to find still there.
std::optional<std::string> FileContent(const TempDir& dir, const std::string& path) {
  if (std::filesystem::is_directory(dir.Path(path))) return kFolder;
  if (!std::filesystem::exists(dir.Path(path))) return std::nullopt;
  return dir.Read(path);
}

// Plays one row: copy the arguments, call the export, then compare result, arguments, files and
// standard error. A failed ASSERT leaves just this function, so the rows after it still run, and
// the trace adds the row's label to each failure message.
void RunRow(const Row& row, const TempDir& dir) {
  SCOPED_TRACE(row.label);
  ScriptModuleFunc function = Export(row.func);
  ASSERT_NE(function, nullptr) << row.func;

  // The row is const, while functions with out arguments write into what they are given, so the
  // call works on a copy.
  std::vector<CScriptVar> args = row.args;
  CParamList params;
  // The list holds addresses of the vector's elements. Nothing may be added to args from here on,
  // because a reallocation would leave those pointers dangling.
  for (CScriptVar& arg : args) params.items.push_back(&arg);
  CScriptVar result = kBefore;

  // GoogleTest redirects the stream at the level of its file descriptor, so text written inside
  // the loaded module is caught too. The capture must be closed before the next row opens one, as
  // just one can be active at a time.
  testing::internal::CaptureStderr();
  function(&params, row.withTarget ? &result : nullptr);
  std::string written = testing::internal::GetCapturedStderr();

  EXPECT_EQ(Describe(result), Describe(row.result));
  // Proves both the writes and their absence: the getnowtimedata row with seven arguments lists
  // T("x") last, which fails if the loop there runs past six parts.
  for (size_t i = 0; i < row.argsAfter.size(); ++i)
    EXPECT_EQ(Describe(args.at(i)), Describe(row.argsAfter[i])) << "argument " << i;
  // The disk is looked at straight after the call, because later rows may change the same files
  // again.
  for (const FileState& file : row.files)
    EXPECT_EQ(FileContent(dir, file.path), file.content) << file.path;
  EXPECT_EQ(written, row.stderrText);
}

// The engine binds by these names, so the list and the exports have to agree. The expected names
// are written out here instead of being taken from the module, so that a changed order or spelling
// shows up.
TEST(DovetailTest, GetModeFuncListsTheSeventeenNamesInOrder) {
  ASSERT_NE(Module(), nullptr);
  auto getModeFunc = reinterpret_cast<GetModeFuncFn>(xvc::FindExport(Module(), "GetModeFunc"));
  ASSERT_NE(getModeFunc, nullptr);
  // The list starts with an entry of its own to prove that GetModeFunc clears it first; if it
  // merely appended, "stale" would stay in front and the comparison would fail.
  CStringArray names{"stale"};
  getModeFunc(&names);
  const CStringArray expected{"cstr", "cint", "clng", "cdbl", "getnowdaystr", "getnowtimestr",
                              "getnowalltimestr", "getnowtimedata", "timestrtodata", "leftstr",
                              "rightstr", "midstr", "findstr", "lenstr", "delfile", "copyfile",
                              "msgbox"};
  EXPECT_EQ(names, expected);
  // A listed name without an export of the same spelling could not be bound, so each one is looked
  // up as well.
  for (const std::string& name : names) EXPECT_NE(Export(name), nullptr) << name;
}

// The string looked up is the mangled C++ name of dovetail::Cstr with its two parameters. It has
// to follow any change to that function's name or signature, because a name that matches nothing
// gives null too.
TEST(DovetailTest, OnlyTheScriptSurfaceOfTheModuleIsExported) {
  // Internal implementations stay hidden, so that nothing binds to them by accident.
  EXPECT_EQ(xvc::FindExport(Module(), "_ZN8dovetail4CstrERK10CParamListP10CScriptVar"), nullptr);
}

// Prepares the folder, zone and clock that the table relies on, then plays the rows in order. All
// of it must be in place before the first row and last until the final one.
TEST(DovetailTest, FunctionsBehaveAsScriptsExpect) {
  ASSERT_NE(Module(), nullptr);
  TempDir dir;
  // The content differs from that of keep.txt, so the row that copies over keep.txt can tell a
  // replaced file from one left alone.
  dir.Write("src.txt", "hello");
  dir.Write("keep.txt", "old content");
  // Two rows use this file in turn: the first deletes it and expects 1, the second finds it
  // missing and expects 0.
  dir.Write("gone.txt", "bye");
  // Gives the table the folder sub, which a copy goes into and which delfile must refuse to
  // remove.
  dir.Write("sub/placeholder", "");
  // An empty folder is the telling case for delfile: remove() from the C library would delete it,
  // whereas unlink() refuses.
  std::filesystem::create_directory(dir.Path("empty"));
  // Makes the test folder the application directory, against which the relative paths of the rows
  // are resolved.
  ScopedEnv home("XVC_HOME", dir.Dir().c_str());
  FixedTime time;
  // The order carries state: made.txt must be absent after the first copyfile row and is created
  // by the second, and quiet.txt is copied by one group and deleted by the next.
  for (const Row& row : kRows) RunRow(row, dir);
}

// A flow-test runner hears msgbox's texts (UTF-8, floats as msgbox shows them) instead of
// standard error; turning the observer off brings standard error back.
TEST(DovetailTest, MessageObserverHearsMsgboxInsteadOfStandardError) {
  using ObserveFn = void (*)(void (*)(void*, const char*), void*);
  auto observe = reinterpret_cast<ObserveFn>(xvc::FindExport(Module(), "DovetailObserveMessages"));
  ASSERT_NE(observe, nullptr);
  std::vector<std::string> heard;
  observe([](void* context, const char* text) { static_cast<std::vector<std::string>*>(context)->push_back(text); },
          &heard);
  auto show = [](CScriptVar value) {
    CParamList params{{&value}};
    CScriptVar result;
    testing::internal::CaptureStderr();
    Export("msgbox")(&params, &result);
    return testing::internal::GetCapturedStderr();
  };
  EXPECT_EQ(show(G("通话结束")), "");
  EXPECT_EQ(show(F(2.5f)), "");
  observe(nullptr, nullptr);
  EXPECT_EQ(show(T("after")), "after\n");
  EXPECT_EQ(heard, (std::vector<std::string>{"通话结束", "2.50"}));
}

// The application directory is a second, empty folder. If an absolute path were resolved against
// it, the source would not be found and copyfile would give 0.
TEST(DovetailTest, AbsolutePathsIgnoreTheApplicationDirectory) {
  TempDir home, other;
  other.Write("a.txt", "abc");
  ScopedEnv env("XVC_HOME", home.Dir().c_str());
  CScriptVar target, source, result;
  target = other.Path("b.txt");
  source = other.Path("a.txt");
  // The target comes first and the source second, as copyfile expects them.
  CParamList params{{&target, &source}};
  Export("copyfile")(&params, &result);
  EXPECT_EQ(Describe(result), "int 1");
  EXPECT_EQ(other.Read("b.txt"), "abc");
  CParamList del{{&source}};
  // The result still holds the 1 from copyfile, but DelFile sets it to 0 before trying, so a
  // failed delete cannot pass on the old value.
  Export("delfile")(&del, &result);
  EXPECT_EQ(Describe(result), "int 1");
  EXPECT_FALSE(std::filesystem::exists(other.Path("a.txt")));
}

// A clock whose second ends between the reading of the seconds and of the milliseconds:
// the time must not step back to the start of the old second.
class SecondEndsMidReading final : public xvc::Clock {
public:
  // Reading the local time uses neither the tick count nor the sleep, so both do nothing here.
  uint32_t TickMs() override { return 0; }
  // Each call hands out the next scripted reading. One call too many makes at() throw; the export
  // swallows the exception and leaves the result unset, so the test fails on the comparison.
  std::time_t Now() override { return m_nows.at(m_nowCalls++); }
  int NowMillis() override { return m_millis.at(m_millisCalls++); }
  void SleepMs(uint32_t) override {}

private:
  // 09:03:07 is read, then the milliseconds of 09:03:08.000, then the second again.
  std::vector<std::time_t> m_nows{1204678987, 1204678988, 1204678988, 1204678988};
  // The first round reads second ...987, millisecond 0, then second ...988, which differs, so it
  // is dropped. The second round reads ...988, 1 and ...988 and is accepted, which gives
  // 09:03:08.001. That uses up both lists exactly.
  std::vector<int> m_millis{0, 1};
  size_t m_nowCalls = 0, m_millisCalls = 0;
};

// Pairing the first two readings would give 09:03:07.000, almost a full second too early; the
// expected text ends in 08001 instead.
TEST(DovetailTest, MillisecondTimeIsOneConsistentReading) {
  LocalZone zone("CST-8");
  SecondEndsMidReading clock;
  xvc::SetSystemClock(&clock);
  CScriptVar result;
  CParamList params;
  Export("getnowalltimestr")(&params, &result);
  // The clock is a local variable, so it has to be detached before the test ends, or the system
  // clock would point to a destroyed object.
  xvc::SetSystemClock(nullptr);
  EXPECT_EQ(Describe(result), Describe(T("20080305090308001")));
}

}  // namespace
