#pragma once
// The block scanners of the statement compiler: where a block closes, where its parts begin,
// and where control really continues when it reaches a line. They read nothing but the body
// lines of one function (label removed, as the loader leaves them) and return line indexes, -1
// when nothing matches. A line "begins with" a word when its text starts with those letters,
// nothing more, as the compiler has always read them: a line assigning to "format" begins with
// "for", one assigning to "ifx" with "if".
#include <span>
#include <string_view>

namespace xvc::blocks {

using Lines = std::span<const std::string_view>;

// The continuation finder: the line where control really continues when it reaches line j,
// skipping lines that make no record (declarations, closing lines, the lines of a finished
// else part or case branch). -1 when control leaves the function.
int FindEnd(Lines lines, int j);

// ---- if ----
struct IfParts {
  int elseLine = -1;  // the block's own "else", if any
  int endIf = -1;     // its "end if"; -1 when the block is not closed
};
IfParts FindIfParts(Lines lines, int ifLine);
// The "end if" of the if block whose then or else part holds line `from`.
int FindEndIf(Lines lines, int from);

// ---- for ----
int FindForEnd(Lines lines, int forLine);            // the matching "next"
// The first line from `from` that is not a "do " line without "until".
int FindNextHang(Lines lines, int from);

// ---- do until ----
int FindDoWhileRealEnd(Lines lines, int doLine);     // the matching "loop"
// The last body line of the loop: the line before `loopLine`, stepping over "loop" lines.
int FindDoWhileShaoEnd(Lines lines, int doLine, int loopLine);

// ---- loops ----
// The loop-exit line of a "for" whose "next" is line n, or of a "do" whose "loop" is n.
int LoopExitLine(Lines lines, int n);
// Where an "exit for" (isFor) or "exit do" at line `exitLine` goes: after the innermost loop
// of that kind around the line. A loop that closed before the line (an inner loop the exit
// follows) does not hold it. -1 (leave the function) when no loop holds it.
int FindLoopExit(Lines lines, int exitLine, bool isFor);

// ---- select case ----
int FindSelectCaseRealEnd(Lines lines, int selectLine);  // the matching "end select"
int FindSelectCaseNextShao(Lines lines, int selectEnd);  // where control goes after the select
// The next "case" line of the same select after `caseLine`, or -1.
int FindOneCaseNextShao(Lines lines, int caseLine, int selectEnd);
// The last line of the branch that `caseLine` opens.
int FindOneCaseShaoEnd(Lines lines, int caseLine, int selectEnd);
// The line after the "end select" and the closing lines that follow it.
int FindSelectCaseFenXiEnd(Lines lines, int selectEnd);
// Where a case test that fails goes: the next case line, or past the select.
int FindThisCaseOverNextRunHang(Lines lines, int caseLine, int selectEnd);

}  // namespace xvc::blocks
