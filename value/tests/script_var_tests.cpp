/*
 * Checks the script value type through tables of cases, each run by a parameterized test, plus
 * single tests for behaviour that needs several steps. Small builders make integer, float, text
 * and unset values, and SameValue compares a result with the expected one by type and slot. The
 * unset builder fills its slots with differing contents, so a result reveals which slot was read.
 * Names are checked apart from values, because arithmetic, assignment and copying treat them
 * differently.
 */
#include "value/script_var.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <variant>

namespace {

// The builders go through the assignment operators, as a value has no constructor taking a number
// or text; the parameter type picks the overload, and the name stays empty.
CScriptVar Int(int v) {
  CScriptVar r;
  r = v;
  return r;
}

CScriptVar Flt(float v) {
  CScriptVar r;
  r = v;
  return r;
}

CScriptVar Txt(const char* v) {
  CScriptVar r;
  r = v;
  return r;
}

// An unset value whose slots all hold something different, so a result shows which slot
// an operation read: 11 in the integer slot, `slot` in the float slot, "zz" as text.
CScriptVar Unset(float slot, int32_t code = kVarUnset) {
  // Fields are written directly because an assignment would select a type. With 4.0 in the float
  // slot, adding 2 gives 6.0; reading the integer slot would have given 13.
  CScriptVar r;
  r.intValue = 11;
  r.floatValue = slot;
  r.textValue = "zz";
  r.type = code;
  return r;
}

// NaN differs from itself under ==, so two NaNs are accepted explicitly; equal infinities already
// pass the first test.
bool SameFloat(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Compares type and the slot that type selects; for unset values every slot must match.
testing::AssertionResult SameValue(const CScriptVar& actual, const CScriptVar& expected) {
  // Prints all the slots, not only the selected one, so that a failure also shows a value left in
  // the wrong slot.
  auto fail = [&]() {
    return testing::AssertionFailure()
           << "got type " << actual.type << " int " << actual.intValue << " float "
           << actual.floatValue << " text \"" << actual.textValue << "\"; expected type "
           << expected.type << " int " << expected.intValue << " float " << expected.floatValue
           << " text \"" << expected.textValue << "\"";
  };
  if (actual.type != expected.type) return fail();
  bool same = false;
  switch (expected.type) {
    case kVarInt: same = actual.intValue == expected.intValue; break;
    case kVarFloat: same = SameFloat(actual.floatValue, expected.floatValue); break;
    case kVarText: same = actual.textValue == expected.textValue; break;
    default:
      same = actual.intValue == expected.intValue &&
             SameFloat(actual.floatValue, expected.floatValue) &&
             actual.textValue == expected.textValue;
  }
  return same ? testing::AssertionSuccess() : fail();
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// ---- Arithmetic over every pairing of integer, float, text and unset ----

struct ArithCase {
  // Becomes the last part of the test's name, so it has to be unique within its table and made of
  // letters and digits.
  const char* label;
  CScriptVar a;
  char op;
  CScriptVar b;
  CScriptVar expected;
};

// GoogleTest finds this overload by argument type and prints the label; without it a failure would
// show the raw bytes of the struct.
void PrintTo(const ArithCase& c, std::ostream* os) { *os << c.label; }

CScriptVar Apply(const CScriptVar& a, char op, const CScriptVar& b) {
  switch (op) {
    case '+': return a + b;
    case '-': return a - b;
    case '*': return a * b;
    case '/': return a / b;
    // Remainder is also the fallback, so a mistyped operator in the table would be computed as
    // one.
    default: return a % b;
  }
}

// Expected values follow the operand types. Text on either side makes + join renderings and makes
// the other operators give integer 0. Two integers stay integer and wrap at 32 bits: INT_MAX * 2
// is -2. Other pairs are computed as floating point, where an unset operand counts by its float
// slot. The remainder truncates and clamps first, so 1e30 becomes 2147483647, and that % 7 is 1;
// -1e30 becomes -2147483648, which leaves -2.
const ArithCase kArithCases[] = {
    {"IntPlusInt", Int(7), '+', Int(2), Int(9)},
    {"IntPlusFloat", Int(7), '+', Flt(2.5f), Flt(9.5f)},
    {"IntPlusText", Int(7), '+', Txt("ab"), Txt("7ab")},
    {"FloatPlusText", Flt(1.5f), '+', Txt("x"), Txt("1.50x")},
    {"TextPlusNegativeInt", Txt("ab"), '+', Int(-7), Txt("ab-7")},
    {"TextPlusText", Txt("ab"), '+', Txt("cd"), Txt("abcd")},
    {"TextPlusUnsetAddsNothing", Txt("ab"), '+', Unset(4.0f), Txt("ab")},
    {"UnsetPlusIntReadsFloatSlot", Unset(4.0f), '+', Int(2), Flt(6.0f)},
    {"UnsetPlusUnset", Unset(4.0f), '+', Unset(0.5f), Flt(4.5f)},
    {"AnyOtherTypeCodeIsUnset", Unset(4.0f, 3), '+', Int(2), Flt(6.0f)},
    {"IntMaxPlusOneWraps", Int(INT_MAX), '+', Int(1), Int(INT_MIN)},

    {"IntMinusInt", Int(7), '-', Int(9), Int(-2)},
    {"IntMinMinusOneWraps", Int(INT_MIN), '-', Int(1), Int(INT_MAX)},
    {"FloatMinusInt", Flt(2.5f), '-', Int(7), Flt(-4.5f)},
    {"TextMinusIntIsZero", Txt("9"), '-', Int(1), Int(0)},
    {"IntMinusTextIsZero", Int(9), '-', Txt("1"), Int(0)},
    {"UnsetMinusInt", Unset(4.0f), '-', Int(1), Flt(3.0f)},

    {"IntTimesInt", Int(7), '*', Int(-3), Int(-21)},
    {"IntMaxTimesTwoWraps", Int(INT_MAX), '*', Int(2), Int(-2)},
    {"FloatTimesInt", Flt(2.5f), '*', Int(4), Flt(10.0f)},
    {"TextTimesTextIsZero", Txt("2"), '*', Txt("3"), Int(0)},
    {"UnsetTimesFloat", Unset(4.0f), '*', Flt(0.5f), Flt(2.0f)},

    {"IntDivIntTruncates", Int(7), '/', Int(2), Int(3)},
    {"NegativeIntDivTruncatesTowardZero", Int(-7), '/', Int(2), Int(-3)},
    {"FloatDivInt", Flt(7.0f), '/', Int(2), Flt(3.5f)},
    {"IntDivFloat", Int(7), '/', Flt(2.0f), Flt(3.5f)},
    {"IntDivZeroIsZero", Int(7), '/', Int(0), Int(0)},
    {"IntMinDivMinusOneWraps", Int(INT_MIN), '/', Int(-1), Int(INT_MIN)},
    {"FloatDivZeroIsInfinite", Flt(1.0f), '/', Int(0), Flt(kInf)},
    {"TextDivIntIsZero", Txt("8"), '/', Int(2), Int(0)},
    {"UnsetDivInt", Unset(4.0f), '/', Int(2), Flt(2.0f)},

    {"IntRemInt", Int(7), '%', Int(3), Int(1)},
    {"RemKeepsSignOfDividend", Int(-7), '%', Int(3), Int(-1)},
    {"RemIgnoresSignOfDivisor", Int(7), '%', Int(-3), Int(1)},
    {"FloatRemIntTruncatesFirst", Flt(7.9f), '%', Int(3), Int(1)},
    {"NegativeFloatRemTruncatesTowardZero", Flt(-7.9f), '%', Int(3), Int(-1)},
    {"IntRemZeroIsZero", Int(7), '%', Int(0), Int(0)},
    {"DivisorTruncatedToZeroIsZero", Int(7), '%', Flt(0.5f), Int(0)},
    {"IntMinRemMinusOneIsZero", Int(INT_MIN), '%', Int(-1), Int(0)},
    {"HugeFloatClampsToIntMax", Flt(1e30f), '%', Int(7), Int(1)},
    {"HugeNegativeFloatClampsToIntMin", Flt(-1e30f), '%', Int(7), Int(-2)},
    {"NaNReadsAsZero", Flt(kNaN), '%', Int(7), Int(0)},
    {"TextRemIntIsZero", Txt("7"), '%', Int(3), Int(0)},
    {"UnsetRemIntReadsFloatSlot", Unset(4.0f), '%', Int(3), Int(1)},
};

class ArithmeticTest : public testing::TestWithParam<ArithCase> {};

TEST_P(ArithmeticTest, ComputesResultWithEmptyName) {
  const ArithCase& c = GetParam();
  // The table entries are const, so copies receive the names. Both operands are named to show that
  // the result takes neither: the operators start from a fresh, unnamed value.
  CScriptVar a = c.a, b = c.b;
  a.SetName("left");
  b.SetName("right");
  CScriptVar r = Apply(a, c.op, b);
  EXPECT_TRUE(SameValue(r, c.expected));
  EXPECT_STREQ(r.varName, "");
}

INSTANTIATE_TEST_SUITE_P(Matrix, ArithmeticTest, testing::ValuesIn(kArithCases),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- Comparisons ----

struct CompareCase {
  const char* label;
  CScriptVar a;
  CScriptVar b;
  // Expected results of ==, <, <=, > and >=; the one for != is derived from eq.
  bool eq, lt, le, gt, ge;
};

void PrintTo(const CompareCase& c, std::ostream* os) { *os << c.label; }

// Equality and ordering follow different rules, so a row can look contradictory. Equal texts give
// true for == yet false for <= and >=, because text is never ordered. Equality of numbers allows a
// difference below 1e-6 while ordering is exact, so 0 and 1e-6f are equal and also less-than. An
// unset operand counts as its float slot, 4.0 and not 11.
const CompareCase kCompareCases[] = {
    // label                       a             b             ==     <      <=     >      >=
    {"IntLessThanInt",             Int(2),       Int(3),       false, true,  true,  false, false},
    {"IntEqualsFloat",             Int(3),       Flt(3.0f),    true,  false, true,  false, true},
    {"FloatGreaterThanInt",        Flt(3.5f),    Int(3),       false, false, false, true,  true},
    {"SameText",                   Txt("abc"),   Txt("abc"),   true,  false, false, false, false},
    {"TextIsCaseSensitive",        Txt("abc"),   Txt("ABC"),   false, false, false, false, false},
    {"TextVersusNumber",           Txt("7"),     Int(7),       false, false, false, false, false},
    {"NumberVersusText",           Int(7),       Txt("7"),     false, false, false, false, false},
    {"FloatVersusItsRendering",    Flt(7.0f),    Txt("7.00"),  false, false, false, false, false},
    {"EmptyTextVersusUnset",       Txt(""),      Unset(0.0f),  false, false, false, false, false},
    {"UnsetVersusEmptyText",       Unset(0.0f),  Txt(""),      false, false, false, false, false},
    {"UnsetReadsFloatSlot",        Unset(4.0f),  Int(4),       true,  false, true,  false, true},
    {"UnsetIgnoresIntSlot",        Unset(4.0f),  Int(11),      false, true,  true,  false, false},
    {"UnsetVersusUnset",           Unset(4.0f),  Unset(4.0f),  true,  false, true,  false, true},
    // 1e-6f lies just below 1e-6: equal within tolerance, yet still strictly greater.
    {"JustInsideTolerance",        Int(0),       Flt(1e-6f),   true,  true,  true,  false, false},
    {"JustOutsideTolerance",       Int(0),       Flt(std::nextafter(1e-6f, 1.0f)),
                                                               false, true,  true,  false, false},
    {"NaNEqualsNothing",           Flt(kNaN),    Flt(kNaN),    false, false, false, false, false},
};

class CompareTest : public testing::TestWithParam<CompareCase> {};

TEST_P(CompareTest, AllSixOperators) {
  const CompareCase& c = GetParam();
  EXPECT_EQ(c.a == c.b, c.eq);
  // This also covers NaN, for which == is false and != therefore true.
  EXPECT_EQ(c.a != c.b, !c.eq);
  EXPECT_EQ(c.a < c.b, c.lt);
  EXPECT_EQ(c.a <= c.b, c.le);
  EXPECT_EQ(c.a > c.b, c.gt);
  EXPECT_EQ(c.a >= c.b, c.ge);
}

INSTANTIATE_TEST_SUITE_P(Matrix, CompareTest, testing::ValuesIn(kCompareCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(ScriptVarCompare, FloatSumWithinToleranceIsEqual) {
  // The sum is computed in double and stored as float; the comparison widens both sides to double
  // again and accepts a difference below 1e-6.
  EXPECT_TRUE(Flt(0.1f) + Flt(0.2f) == Flt(0.3f));
}

// ---- Compound assignment ----

using Addend = std::variant<int, float, const char*>;

struct AddCase {
  const char* label;
  CScriptVar start;
  // The type held here selects which += overload runs, which is why the null case in the table is
  // cast to const char* and not given as a bare nullptr.
  Addend arg;
  CScriptVar expected;
};

void PrintTo(const AddCase& c, std::ostream* os) { *os << c.label; }

// The number of decimals depends on which side is the float: appending 1.5 to a text gives
// "1.500", while a float that turns into text by having one appended is rendered first, as "2.00".
// An unset value ignores added numbers, but added text makes it a text that starts empty, without
// the "zz" in its slot.
const AddCase kAddCases[] = {
    {"IntPlusInt", Int(5), 3, Int(8)},
    {"IntMaxPlusOneWraps", Int(INT_MAX), 1, Int(INT_MIN)},
    {"FloatPlusInt", Flt(1.5f), 2, Flt(3.5f)},
    {"TextPlusInt", Txt("n="), -4, Txt("n=-4")},
    {"UnsetPlusIntUnchanged", Unset(4.0f), 3, Unset(4.0f)},
    {"IntPlusFloatBecomesFloat", Int(5), 0.5f, Flt(5.5f)},
    {"FloatPlusFloat", Flt(1.25f), 0.5f, Flt(1.75f)},
    {"TextPlusFloatUsesThreeDecimals", Txt("v="), 1.5f, Txt("v=1.500")},
    {"UnsetPlusFloatUnchanged", Unset(4.0f), 0.5f, Unset(4.0f)},
    {"IntPlusText", Int(7), "x", Txt("7x")},
    {"FloatPlusTextUsesTwoDecimals", Flt(2.0f), "x", Txt("2.00x")},
    {"TextPlusText", Txt("a"), "b", Txt("ab")},
    {"UnsetPlusTextStartsEmpty", Unset(4.0f), "x", Txt("x")},
    {"TextPlusNullAddsNothing", Txt("a"), static_cast<const char*>(nullptr), Txt("a")},
};

class CompoundAddTest : public testing::TestWithParam<AddCase> {};

TEST_P(CompoundAddTest, UpdatesValueAndKeepsName) {
  const AddCase& c = GetParam();
  CScriptVar v = c.start;
  v.SetName("counter");
  // The generic lambda is instantiated for each alternative of the variant, so overload resolution
  // happens with the exact argument type.
  std::visit([&v](auto arg) { v += arg; }, c.arg);
  EXPECT_TRUE(SameValue(v, c.expected));
  EXPECT_STREQ(v.varName, "counter");
}

INSTANTIATE_TEST_SUITE_P(Matrix, CompoundAddTest, testing::ValuesIn(kAddCases),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- Assignment from another variable ----

struct AssignCase {
  const char* label;
  CScriptVar source;
  CScriptVar expected;
};

void PrintTo(const AssignCase& c, std::ostream* os) { *os << c.label; }

// The target starts as integer 5, so Int(5) as the expected value means the assignment changed
// nothing. A result of 11 would mean the integer slot of an unset source had been copied.
const AssignCase kAssignCases[] = {
    {"FromInt", Int(7), Int(7)},
    {"FromFloat", Flt(2.5f), Flt(2.5f)},
    {"FromText", Txt("hi"), Txt("hi")},
    {"FromUnsetKeepsTarget", Unset(4.0f), Int(5)},
    {"FromOtherTypeCodeKeepsTarget", Unset(4.0f, 7), Int(5)},
};

class AssignTest : public testing::TestWithParam<AssignCase> {};

TEST_P(AssignTest, CopiesValueButNotName) {
  const AssignCase& c = GetParam();
  CScriptVar target = Int(5);
  target.SetName("target");
  CScriptVar source = c.source;
  source.SetName("source");
  CScriptVar& returned = (target = source);
  // The assignment hands over to the overload for the source's type; the reference that comes back
  // must still be the target itself.
  EXPECT_EQ(&returned, &target);
  EXPECT_TRUE(SameValue(target, c.expected));
  EXPECT_STREQ(target.varName, "target");
}

INSTANTIATE_TEST_SUITE_P(Matrix, AssignTest, testing::ValuesIn(kAssignCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(ScriptVarAssign, SelfAssignmentKeepsText) {
  CScriptVar v = Txt("keep me");
  CScriptVar& alias = v;
  // Both sides are one object. Free() leaves the text in place before the string is assigned to
  // itself; were it to clear the slot, "keep me" would be lost.
  v = alias;
  EXPECT_TRUE(SameValue(v, Txt("keep me")));
}

// A type change touches only the slot of the new type; the others keep their bytes.
TEST(ScriptVarAssign, TypeChangeLeavesOtherSlotsAlone) {
  CScriptVar v = Int(5);
  v = "a";
  EXPECT_EQ(v.type, kVarText);
  EXPECT_EQ(v.intValue, 5);

  v = 2.5f;
  EXPECT_EQ(v.textValue, "a");
  EXPECT_EQ(v.intValue, 5);

  v = 9;
  EXPECT_EQ(v.floatValue, 2.5f);
  // Adding a float to an integer writes the sum 9 + 0.5 into the float slot and switches the type,
  // while the integer slot keeps its 9.
  v += 0.5f;
  EXPECT_EQ(v.intValue, 9);
  EXPECT_EQ(v.floatValue, 9.5f);
}

TEST(ScriptVarAssign, TextFromNullOrString) {
  CScriptVar v = Int(1);
  // The cast selects the const char* overload, which stores a null pointer as empty text.
  v = static_cast<const char*>(nullptr);
  EXPECT_TRUE(SameValue(v, Txt("")));
  v = std::string("from string");
  EXPECT_TRUE(SameValue(v, Txt("from string")));
}

TEST(ScriptVarCopy, CopiesNameTypeAndEverySlot) {
  CScriptVar v = Int(5);
  // Written straight into the slot, so the type does not change. After the next assignment the
  // three slots hold 5, 1.5 and "t" with text selected, and the copy must carry all of them.
  v.floatValue = 1.5f;
  v = "t";
  v.SetName("original");
  CScriptVar copy(v);
  EXPECT_STREQ(copy.varName, "original");
  EXPECT_EQ(copy.type, kVarText);
  EXPECT_EQ(copy.intValue, 5);
  EXPECT_EQ(copy.floatValue, 1.5f);
  EXPECT_EQ(copy.textValue, "t");
}

// Copy construction differs from assignment here: assignment ignores an unset source, whereas a
// copy takes over its type code and slots.
TEST(ScriptVarCopy, CopyOfUnsetStaysUnset) {
  CScriptVar copy(Unset(4.0f));
  EXPECT_TRUE(SameValue(copy, Unset(4.0f)));
  EXPECT_FALSE(copy.IsSet());
}

TEST(ScriptVarDefault, IsUnnamedIntegerZero) {
  CScriptVar v;
  EXPECT_STREQ(v.varName, "");
  EXPECT_TRUE(SameValue(v, Int(0)));
  // SameValue looked only at the integer slot, so the other two are checked separately.
  EXPECT_EQ(v.floatValue, 0.0f);
  EXPECT_EQ(v.textValue, "");
}

// ---- Names ----

struct NameCase {
  const char* label;
  const char* input;
  const char* stored;
  // The expected return value of SetName: false when the name had to be cut.
  bool fits;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

// The array has 20 bytes, one of them for the terminator: 19 bytes fit whole, and at 20 the last
// one is dropped. A null name is stored as an empty one and counts as fitting.
const NameCase kNameCases[] = {
    {"Short", "abc", "abc", true},
    {"ExactlyNineteenBytes", "abcdefghijklmnopqrs", "abcdefghijklmnopqrs", true},
    {"TwentyBytesAreCut", "abcdefghijklmnopqrst", "abcdefghijklmnopqrs", false},
    {"LongNameIsCut", "a_rather_long_variable_name", "a_rather_long_varia", false},
    {"NullIsEmpty", nullptr, "", true},
};

class NameTest : public testing::TestWithParam<NameCase> {};

TEST_P(NameTest, StoresAtMostNineteenBytes) {
  const NameCase& c = GetParam();
  CScriptVar v;
  // A longer name is stored first to show that the new one is terminated; without the NUL, "abc"
  // would read back as "abcvious_name".
  v.SetName("previous_name");
  EXPECT_EQ(v.SetName(c.input), c.fits);
  EXPECT_STREQ(v.varName, c.stored);
}

INSTANTIATE_TEST_SUITE_P(Matrix, NameTest, testing::ValuesIn(kNameCases),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- Rendering ----

struct RenderCase {
  const char* label;
  CScriptVar value;
  const char* text;
};

void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.label; }

// The largest float sets the need for buffer space: a minus sign, 39 digits, the point and two
// decimals make 43 characters. The unset row expects empty text although its text slot holds "zz".
const RenderCase kRenderCases[] = {
    {"NegativeInt", Int(-3), "-3"},
    {"IntMin", Int(INT_MIN), "-2147483648"},
    {"FloatTwoDecimals", Flt(2.0f), "2.00"},
    {"LargestFloat", Flt(-FLT_MAX), "-340282346638528859811704183484516925440.00"},
    {"TextAsIs", Txt("a b"), "a b"},
    {"UnsetIsEmpty", Unset(4.0f), ""},
};

class RenderTest : public testing::TestWithParam<RenderCase> {};

TEST_P(RenderTest, FormatsBySlot) {
  EXPECT_EQ(GetParam().value.Render(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Matrix, RenderTest, testing::ValuesIn(kRenderCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(ScriptVarRender, LargestFloatAppendedWithThreeDecimals) {
  CScriptVar v = Txt("=");
  // Appending to text uses three decimals, one more than Render, so this is the longest number the
  // formatter has to hold: 44 characters.
  v += -FLT_MAX;
  EXPECT_EQ(v.textValue, "=-340282346638528859811704183484516925440.000");
}

}  // namespace
