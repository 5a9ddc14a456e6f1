/*
 * Cleans a script's text line by line and cuts the result into functions. LoadScript splits the
 * text, and StoreLine appends each surviving line to m_text and records its place in m_stored.
 * Only then does LoadInclude consume the leading #include and dim lines and return the index where
 * LoadFunction goes on. Each function is checked whole before it is built and handed to the owner.
 * The first bad function ends the load, but functions handed over earlier stay with the owner.
 */
#include "script/compiler/loader.h"

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/app_dir.h"
#include "platform/script_path.h"
#include "platform/text_format.h"
#include "script/compiler/gbk_text.h"
#include "script/program/program.h"

namespace {

// Apart from kTooManyLines, which gets the source line, these messages are given stored-line
// indexes: they count from zero and skip blank and comment-only lines.
const GbkText kMissingQuote("在行:%d缺少后引号  %s");
const GbkText kIncludeNoQuote("在%d行#include语句缺少引号");
const GbkText kNoEndFunction("函数缺少end function:%d");
const GbkText kNoOpenParen("函数缺少(在行:%d");
const GbkText kNoCloseParen("函数%s缺少)在行:%d");
const GbkText kParamError("函数%s参数出错在行:%d");
const GbkText kTooManyParams("函数%s参数过多出错在行:%d");
const GbkText kParamParen("函数%s参数扩号多余在行:%d");
const GbkText kMissingEnd("函数%s缺少end在行:%d");
const GbkText kExitError("函数%s exit 出错在行:%d");
const GbkText kDuplicateFunc("函数%s加入失败可能函数同名:%d");
// Limits of the file format that a script can exceed; the loader refuses rather than cut.
const GbkText kLineTooLong("在行:%d语句超过399字节,该行被忽略");
const GbkText kTooManyLines("文件超过8000行,第%d行起被忽略");
const GbkText kFuncNameTooLong("函数名%s超过19字节在行:%d");
const GbkText kParamNameTooLong("函数%s参数%s超过19字节在行:%d");
const GbkText kFuncTooLong("函数%s超过5000行在行:%d");

constexpr std::string_view kInclude = "#include";
// The trailing space is part of the match, so a name that merely begins with "dim" is not taken
// for a declaration.
constexpr std::string_view kDim = "dim ";

}  // namespace

using namespace xvc::lex;

namespace {

// One pass over a line: where its comment starts (a quote mark outside a double-quoted
// literal), how many double quotes stand before it, and whether ChangToMin could change
// anything (a capital or a double-byte character). Most lines need no lower-casing at all.
struct LineScan {
  // Equals the text's size when there is no comment, so callers can cut here without a special
  // case.
  size_t commentAt;
  size_t quotes;
  bool mayFold;
};

// Whether any byte of `word` is zero.
constexpr uint64_t kEachByte = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;
// Use the result only as zero or non-zero. The subtraction borrows across bytes, so a 0x01 just
// above a zero byte is flagged too and the set bits do not locate the match.
inline uint64_t ZeroBytes(uint64_t word) { return (word - kEachByte) & ~word & kHighBits; }

// Whether eight bytes hold anything ScanLine must look at: a double quote, an apostrophe, a
// capital or a byte above 127.
inline bool NeedsAttention(uint64_t word) {
  const uint64_t low = word & ~kHighBits;
  // With the top bits cleared no sum carries into the next byte. 'A' (0x41) plus 0x3F gives 0x80,
  // which sets the high bit; for pastZ, 'Z' (0x5A) plus 0x25 gives 0x7F, which does not, while the
  // next character does.
  const uint64_t fromA = low + kEachByte * (0x80 - 'A');        // high bit set from 'A' up
  const uint64_t pastZ = low + kEachByte * (0x80 - 'Z' - 1);    // high bit set past 'Z'
  const uint64_t capitals = fromA & ~pastZ & kHighBits;
  return (ZeroBytes(word ^ (kEachByte * '"')) | ZeroBytes(word ^ (kEachByte * '\'')) | capitals |
          (word & kHighBits)) != 0;
}

LineScan ScanLine(std::string_view text) {
  LineScan scan{text.size(), 0, false};
  // Most of a usual line is lower-case words and operators: skip them eight bytes at a time.
  size_t start = 0;
  // Skipped words hold no quote, so the byte loop below may start its quote count at zero wherever
  // this loop stops.
  for (uint64_t word; start + 8 <= text.size(); start += 8) {
    std::memcpy(&word, text.data() + start, 8);
    if (NeedsAttention(word)) break;
  }
  // True only when fewer than eight bytes remain; after a break above, a full word is still ahead
  // and the byte loop must read it.
  if (start + 8 > text.size() && start < text.size()) {
    uint64_t word = kEachByte * ' ';  // the last bytes, with blanks after them
    std::memcpy(&word, text.data() + start, text.size() - start);
    if (!NeedsAttention(word)) start = text.size();
  }
  for (size_t i = start; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Testing single bytes is enough here: the second byte of a GBK character is at least 0x40, so
    // it cannot be mistaken for a quote or an apostrophe.
    if (c == '"') {
      ++scan.quotes;
    } else if (c == '\'' && scan.quotes % 2 == 0) {
      scan.commentAt = i;
      break;
    } else if (c >= 0x81 || (c >= 'A' && c <= 'Z')) {
      // Only a hint: a capital inside a literal sets it too, and ChangToMin then decides what
      // really changes.
      scan.mayFold = true;
    }
  }
  return scan;
}

}  // namespace


CLarkspurt::CLarkspurt(CLarkspurtOwner* owner, std::string fileName)
    : m_owner(owner), m_fileName(std::move(fileName)) {}

void CLarkspurt::Error(const char* gbkFormat, ...) {
  if (!m_owner) return;
  va_list args;
  va_start(args, gbkFormat);
  const std::string text = xvc::FormatV(gbkFormat, args);
  va_end(args);
  m_owner->CompileError(text);
}

bool CLarkspurt::LoadScript(const char* text, int length) {
  if (!text || length <= 0) return false;
  std::string_view all(text, strnlen(text, size_t(length)));
  // Cleaning never lengthens a line, so the source size is enough for all stored text.
  m_text.reserve(all.size());
  m_stored.reserve(all.size() / 16 + 16);
  size_t pos = 0;
  for (int source = 0;; ++source) {
    // A lone CR or LF does not split. The last piece needs no line end, and a final CR LF yields
    // an empty piece that StoreLine drops while the source count still advances.
    size_t end = all.find("\r\n", pos);
    StoreLine(all.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos),
              source);
    if (end == std::string_view::npos) break;
    pos = end + 2;
  }
  // All lines must be stored before this: StoredLine returns views into m_text, and another append
  // could invalidate them.
  LoadFunction(LoadInclude());
  return true;
}

void CLarkspurt::StoreLine(std::string_view raw, int sourceLine) {
  std::string_view text = TrimLeft(raw);
  const LineScan scan = ScanLine(text);
  // The right trim has to follow the cut, since blanks before a comment become trailing only then:
  // "X = 1  ' note" becomes "X = 1".
  text = TrimRight(text.substr(0, scan.commentAt));
  if (text.empty()) return;
  const int index = StoredCount();
  if (index >= kMaxStoredLines) {
    // Reported once per loader, with the source line of the first line that no longer fits.
    if (!m_overflowReported) Error(kTooManyLines.c_str(), sourceLine);
    m_overflowReported = true;
    return;
  }
  if (int(text.size()) > kMaxLineBytes) {
    // The refused line takes no index, so the next stored line gets the one named here.
    Error(kLineTooLong.c_str(), index);
    return;
  }
  const size_t offset = m_text.size();
  m_text.append(text);
  // Folding works in place and keeps the length, so offset and size stay right. An odd quote count
  // also goes there because ChangToMin is what reports it; such a line is still stored, unfolded.
  if (scan.mayFold || scan.quotes % 2 != 0) ChangToMin(index, m_text.data() + offset, text.size());
  m_stored.push_back({uint32_t(offset), uint32_t(text.size()), sourceLine});
}

void CLarkspurt::DelZhuCe(std::string& line) { line.resize(ScanLine(line).commentAt); }

std::string& CLarkspurt::ChangToMin(int storedIndex, std::string& line) {
  ChangToMin(storedIndex, line.data(), line.size());
  return line;
}

void CLarkspurt::ChangToMin(int storedIndex, char* line, size_t size) {
  size_t quotes = 0;
  for (size_t i = 0; i < size; ++i) quotes += line[i] == '"';
  // Counted before any byte changes, because with an unpaired quote there is no telling which part
  // is literal.
  if (quotes % 2 != 0) {
    Error(kMissingQuote.c_str(), storedIndex, std::string(line, size).c_str());
    return;
  }
  bool inLiteral = false;
  for (size_t i = 0; i < size; ++i) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    if (c == '"') {
      inLiteral = !inLiteral;
    } else if (c >= 0x81 && i + 1 < size) {
      ++i;  // a two-byte character: its trail byte may look like an ASCII capital
    } else if (!inLiteral && c >= 'A' && c <= 'Z') {
      line[i] = char(c - 'A' + 'a');
    }
  }
}

int CLarkspurt::LoadInclude() {
  for (int i = 0; i < StoredCount(); ++i) {
    std::string_view line = StoredLine(i);
    // The keyword can be matched in lower case because StoreLine has folded it, while the quoted
    // file name keeps its capitals.
    if (StartsWith(line, kInclude)) {
      IncludeLine(i, Trim(line.substr(kInclude.size())));
    } else if (StartsWith(line, kDim)) {
      if (m_owner) m_owner->AddQuanVar(std::string(line.substr(kDim.size())).c_str());
    } else {
      return i;
    }
  }
  // Nothing but file-level lines: LoadFunction gets an index past the end and does nothing.
  return StoredCount();
}

void CLarkspurt::IncludeLine(int index, std::string_view rest) {
  // The size test keeps a single quote mark from counting as both the opening and the closing one.
  if (rest.size() < 2 || rest.front() != '"' || rest.back() != '"') {
    Error(kIncludeNoQuote.c_str(), index);
    return;
  }
  std::string_view name = rest.substr(1, rest.size() - 2);
  // Only script files are included; any other quoted name is ignored without a message.
  if (!m_owner || !Contains(name, ".xvc")) return;
  m_owner->LoadIncludeFile(xvc::ScriptFileToRead(name), index);
}

void CLarkspurt::LoadFunction(int start) {
  // Each call returns an index beyond the one it was given, or -1, so the loop ends.
  for (int i = start; i >= 0 && i < StoredCount();) i = LoadOneFunction(i);
}

bool CLarkspurt::ReadParams(const std::string& funcName, int i, std::string_view list,
                            std::vector<std::string>& params) {
  auto add = [&](std::string_view piece) {
    size_t out = piece.find("out ");
    // The "out" mark itself is not recorded: "out total" is stored as "total", and only the name
    // counts towards the length limit.
    if (out != std::string_view::npos) piece = Trim(piece.substr(out + 4));
    if (int(piece.size()) > kMaxNameBytes) {
      Error(kParamNameTooLong.c_str(), funcName.c_str(), std::string(piece).c_str(), i);
      return false;
    }
    params.emplace_back(piece);
    return true;
  };
  size_t comma;
  bool hadComma = false;
  while ((comma = list.find(',')) != std::string_view::npos) {
    std::string_view piece = Trim(list.substr(0, comma));
    list = list.substr(comma + 1);
    hadComma = true;
    // The empty test has to come first, as front() and back() need at least one character.
    const char* error = nullptr;
    if (piece.empty())
      error = kParamError.c_str();
    else if (int(params.size()) == kMaxParams)
      error = kTooManyParams.c_str();
    else if (piece.front() == '(' || piece.back() == ')')
      error = kParamParen.c_str();
    if (error) {
      Error(error, funcName.c_str(), i);
      return false;
    }
    if (!add(piece)) return false;
  }
  std::string_view last = Trim(list);
  if (last.empty()) {
    // "()" is a valid empty list, whereas "(a,)" has a comma with nothing after it and is an
    // error.
    if (!hadComma) return true;
    Error(kParamError.c_str(), funcName.c_str(), i);
    return false;
  }
  if (int(params.size()) == kMaxParams) {
    Error(kTooManyParams.c_str(), funcName.c_str(), i);
    return false;
  }
  return add(last);
}

int CLarkspurt::LoadOneFunction(int i) {
  const std::string_view header = StoredLine(i);
  size_t word = header.find(m_functionWord);
  if (word == std::string_view::npos) return -1;  // a stray statement ends the file's functions
  if (i == StoredCount() - 1) {
    Error(kNoEndFunction.c_str(), i);
    return -1;
  }
  std::string_view afterWord = header.substr(word + m_functionWord.size());
  size_t open = afterWord.find('(');
  if (open == std::string_view::npos) {
    Error(kNoOpenParen.c_str(), i);
    return -1;
  }
  // A copy of its own, because the duplicate message still needs the name after the function
  // object has been moved to the owner.
  const std::string name(Trim(afterWord.substr(0, open)));
  size_t close = afterWord.find(')', open);
  if (close == std::string_view::npos) {
    Error(kNoCloseParen.c_str(), name.c_str(), i);
    return -1;
  }
  if (int(name.size()) > kMaxNameBytes) {
    Error(kFuncNameTooLong.c_str(), name.c_str(), i);
    return -1;
  }
  std::vector<std::string> params;
  if (!ReadParams(name, i, afterWord.substr(open + 1, close - open - 1), params)) return -1;

  // Find the end line: the first line where "end" stands before "function".
  int end = -1;
  // "end function" closes the body. A second header such as "function b()" has neither "end" nor
  // "exit" before the word, so it is reported as a missing end at that line.
  for (int j = i + 1; j < StoredCount() && end < 0; ++j) {
    const std::string_view line = StoredLine(j);
    size_t f = line.find(m_functionWord);
    if (f == std::string_view::npos) continue;
    size_t e = line.find("end");
    size_t x = line.find("exit");
    if (e != std::string_view::npos && e < f) {
      end = j;
    } else if (e == std::string_view::npos && x != std::string_view::npos && x < f) {
      continue;  // "exit function" is a body line
    } else {
      bool exitAfter = e == std::string_view::npos && x != std::string_view::npos;
      Error(exitAfter ? kExitError.c_str() : kMissingEnd.c_str(), name.c_str(), j);
      return -1;
    }
  }
  if (end < 0) {
    Error(kMissingEnd.c_str(), name.c_str(), StoredCount());
    return -1;
  }
  // Header and end line are not counted: a header at 10 and an end at 14 leave three body lines.
  if (end - i - 1 > kMaxFuncLines) {
    Error(kFuncTooLong.c_str(), name.c_str(), i);
    return -1;
  }

  auto func = std::make_unique<CFunctionAct>();
  func->fileName = m_fileName;
  func->funcName = name;
  // Must be read before the move on the next line empties params.
  func->paramCount = int(params.size());
  func->paramName = std::move(params);
  // The body block holds every line (and label) with a NUL after it; it is sized first so
  // that the views taken below stay valid.
  const size_t first = m_stored[size_t(i + 1)].offset;
  // Stored lines lie back to back in m_text, so this difference is the exact size of the body;
  // with no body lines it is zero.
  const size_t last = end > i + 1 ? m_stored[size_t(end - 1)].offset + m_stored[size_t(end - 1)].size : first;
  // Each line adds at most two NULs, one for a label and one for its text.
  func->body.reserve(last - first + 2 * size_t(end - i));
  struct Piece {
    // Offsets rather than views, since body is still growing; labelAt stays npos for a line
    // without a label.
    size_t labelAt = std::string::npos, labelSize = 0, textAt = 0, textSize = 0;
  };
  std::vector<Piece> pieces;
  pieces.reserve(size_t(end - i));
  for (int j = i + 1; j < end; ++j) {
    std::string_view text = StoredLine(j);
    Piece piece;
    // "top: x = 1" gives the label "top" and the text "x = 1". In x = "a:b" a quote and spaces
    // stand before the colon, so the line stays whole.
    size_t colon = text.find(':');
    if (colon != std::string_view::npos) {
      std::string_view before = text.substr(0, colon);
      if (!Contains(before, "\"") && !Contains(before, " ")) {
        piece.labelAt = func->body.size();
        piece.labelSize = before.size();
        // The NUL lets the label be printed as a C string straight from its view, as the statement
        // compiler does in its messages.
        func->body.append(before).push_back('\0');
        text = TrimLeft(text.substr(colon + 1));
      }
    }
    piece.textAt = func->body.size();
    piece.textSize = text.size();
    func->body.append(text).push_back('\0');
    pieces.push_back(piece);
  }
  // Taken after the last append. The views point into func->body, so body must not change from
  // here on; handing over the unique_ptr leaves it in place.
  const std::string_view body = func->body;
  func->lineText.reserve(pieces.size());
  func->lineLabel.reserve(pieces.size());
  func->lineSource.reserve(pieces.size());
  for (size_t k = 0; k < pieces.size(); ++k) {
    const Piece& piece = pieces[k];
    func->lineText.push_back(body.substr(piece.textAt, piece.textSize));
    if (piece.labelAt != std::string::npos)
      func->lineLabel.emplace_back(body.substr(piece.labelAt, piece.labelSize));
    else
      func->lineLabel.emplace_back();
    // Every body line made exactly one piece, even one with only a label, so piece k is stored
    // line i + 1 + k and the three line vectors share one index.
    func->lineSource.push_back(m_stored[size_t(i + 1) + k].source);
  }
  func->lineCount = int(func->lineText.size());
  // Without an owner the function is discarded, but parsing goes on with the next one.
  if (!m_owner) return end + 1;
  if (!m_owner->AddFunc(std::move(func))) {
    Error(kDuplicateFunc.c_str(), name.c_str(), end + 1);
    return -1;
  }
  return end + 1;
}
