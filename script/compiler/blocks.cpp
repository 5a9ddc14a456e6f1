#include "script/compiler/blocks.h"

#include "script/compiler/keywords.h"
#include "script/compiler/text_scan.h"

namespace xvc::blocks {

namespace {

using lex::Contains;
using lex::StartsWith;

// The line starts with the keyword's letters.
bool Begins(Lines lines, int k, StatementKeyword word) { return StartsWith(lines[size_t(k)], Word(word)); }

// The line starts with the keyword and a space: "for " and "do " open a loop, while a line that
// is the word alone or goes on with other letters does not.
bool Opens(Lines lines, int k, StatementKeyword word) {
  const std::string_view line = lines[size_t(k)];
  const std::string_view w = Word(word);
  return line.size() > w.size() && StartsWith(line, w) && line[w.size()] == ' ';
}

int Count(Lines lines) { return int(lines.size()); }

// An "end" line that closes an if or a select.
bool ClosesIf(Lines lines, int k) { return Begins(lines, k, kKwEnd) && Contains(lines[size_t(k)], Word(kKwIf)); }
bool ClosesSelect(Lines lines, int k) {
  return Begins(lines, k, kKwEnd) && Contains(lines[size_t(k)], Word(kKwSelect));
}

// Scans forward from `from` for the end of the if block around it, counting the if lines it
// meets; notes the first else at the block's own level.
IfParts ScanIf(Lines lines, int from) {
  IfParts parts;
  int depth = 0;
  for (int k = from; k < Count(lines) && parts.endIf < 0; ++k) {
    if (Begins(lines, k, kKwIf)) {
      ++depth;
    } else if (Begins(lines, k, kKwElse) && depth == 0) {
      if (parts.elseLine < 0) parts.elseLine = k;
    } else if (ClosesIf(lines, k)) {
      if (depth == 0)
        parts.endIf = k;
      else
        --depth;
    }
  }
  return parts;
}

}  // namespace

int FindEnd(Lines lines, int j) {
  while (j >= 0 && j < Count(lines)) {
    std::string_view t = lex::Trim(lines[size_t(j)]);
    const StatementKeyword word = MatchKeyword(t);
    if (word == kKwDim) {
      ++j;  // a declaration in the middle of a body makes no record
      continue;
    }
    if (word == kKwCase) {
      // Control only falls onto a "case" line at the end of the branch before it (a test of
      // the next branch is reached through the case record's own keys): a finished branch
      // goes on after its select, whether its last statement was a plain one or a block. The
      // scan for a select's end from the "case" line finds the end of the select around it.
      const int selectEnd = FindSelectCaseRealEnd(lines, j);
      if (selectEnd < 0) return -1;
      j = selectEnd + 1;
      continue;
    }
    if (!StartsWith(t, Word(kKwEnd)) && !StartsWith(t, Word(kKwLoop)) && !StartsWith(t, Word(kKwWend)) &&
        !StartsWith(t, Word(kKwElse)))
      return j;
    if (t == Word(kKwElse)) {
      // Control that reaches an else has finished the then part: continue after end if.
      const int endIf = FindEndIf(lines, j + 1);
      if (endIf < 0) return -1;
      j = endIf + 1;
    } else if (StartsWith(t, Word(kKwEnd)) && t.size() > Word(kKwEnd).size() && t[Word(kKwEnd).size()] == ' ') {
      ++j;
    } else if (t == Word(kKwLoop)) {
      int depth = 0;
      for (int k = j - 1; k >= 0; --k) {
        if (Begins(lines, k, kKwLoop)) {
          ++depth;
        } else if (Opens(lines, k, kKwDo)) {
          if (depth == 0) return k;
          --depth;
        }
      }
      return -1;
    } else {
      ++j;
    }
  }
  return -1;
}

IfParts FindIfParts(Lines lines, int ifLine) { return ScanIf(lines, ifLine + 1); }

int FindEndIf(Lines lines, int from) { return ScanIf(lines, from).endIf; }

int FindForEnd(Lines lines, int forLine) {
  int depth = 0;
  for (int k = forLine + 1; k < Count(lines); ++k) {
    if (Opens(lines, k, kKwFor)) {
      ++depth;
    } else if (Begins(lines, k, kKwNext)) {
      if (depth == 0) return k;
      --depth;
    }
  }
  return -1;
}

int FindNextHang(Lines lines, int from) {
  int k = from;
  while (k < Count(lines) && Opens(lines, k, kKwDo) && !Contains(lines[size_t(k)], Word(kKwUntil))) ++k;
  return k;
}

int FindDoWhileRealEnd(Lines lines, int doLine) {
  int depth = 0;
  for (int k = doLine + 1; k < Count(lines); ++k) {
    if (Opens(lines, k, kKwDo)) {
      ++depth;
    } else if (Begins(lines, k, kKwLoop)) {
      if (depth == 0) return k;
      --depth;
    }
  }
  return -1;
}

int FindDoWhileShaoEnd(Lines lines, int doLine, int loopLine) {
  int last = loopLine - 1;
  while (last > doLine && Begins(lines, last, kKwLoop)) --last;
  return last;
}

int LoopExitLine(Lines lines, int n) { return FindNextHang(lines, n + 1); }

int FindLoopExit(Lines lines, int exitLine, bool isFor) {
  // The nearest opening line before the exit whose closing line comes after it. The openers
  // are the ones the closing scans count.
  for (int p = exitLine - 1; p >= 0; --p) {
    if (!Opens(lines, p, isFor ? kKwFor : kKwDo)) continue;
    const int closing = isFor ? FindForEnd(lines, p) : FindDoWhileRealEnd(lines, p);
    if (closing > exitLine) return FindEnd(lines, LoopExitLine(lines, closing));
  }
  return -1;
}

int FindSelectCaseRealEnd(Lines lines, int selectLine) {
  int depth = 0;
  for (int k = selectLine + 1; k < Count(lines); ++k) {
    if (Begins(lines, k, kKwSelect)) {
      ++depth;
    } else if (ClosesSelect(lines, k)) {
      if (depth == 0) return k;
      --depth;
    }
  }
  return -1;
}

int FindSelectCaseNextShao(Lines lines, int selectEnd) { return FindEnd(lines, selectEnd + 1); }

int FindOneCaseNextShao(Lines lines, int caseLine, int selectEnd) {
  int depth = 0;
  for (int k = caseLine + 1; k < selectEnd; ++k) {
    if (Begins(lines, k, kKwSelect)) {
      ++depth;
    } else if (ClosesSelect(lines, k)) {
      --depth;
    } else if (depth == 0 && Begins(lines, k, kKwCase)) {
      return k;
    }
  }
  return -1;
}

int FindOneCaseShaoEnd(Lines lines, int caseLine, int selectEnd) {
  int next = FindOneCaseNextShao(lines, caseLine, selectEnd);
  return (next >= 0 ? next : selectEnd) - 1;
}

int FindSelectCaseFenXiEnd(Lines lines, int selectEnd) {
  int k = selectEnd + 1;
  while (k < Count(lines) &&
         (Begins(lines, k, kKwEnd) || Begins(lines, k, kKwLoop) || Begins(lines, k, kKwWend)))
    ++k;
  return k;
}

int FindThisCaseOverNextRunHang(Lines lines, int caseLine, int selectEnd) {
  int next = FindOneCaseNextShao(lines, caseLine, selectEnd);
  return next >= 0 ? next : FindEnd(lines, selectEnd);
}

}  // namespace xvc::blocks
