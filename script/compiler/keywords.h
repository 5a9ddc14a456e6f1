#pragma once
// The words that open a statement line. The statement compiler tries them in this order, and
// the studio's colouring uses the same table.
#include <array>
#include <initializer_list>
#include <string_view>

// ORDER statement-keywords
enum StatementKeyword : int {
  kKwDim, kKwEnd, kKwElse, kKwIf, kKwDo, kKwWhile, kKwUntil, kKwLoop, kKwExit, kKwFor,
  kKwNext, kKwSelect, kKwCase, kKwWend, kKwGoto, kKwNone,
};

// ORDER statement-keywords
inline constexpr std::array<std::string_view, 15> kStatementKeywords = {
    "dim", "end", "else", "if", "do", "while", "until", "loop", "exit", "for",
    "next", "select", "case", "wend", "goto",
};
static_assert(kStatementKeywords.size() == kKwNone);

// The keyword a statement line opens with: the line begins with the word and the next
// character is a space or the end of the line. No keyword is another followed by a space, so
// at most one matches; the first letter picks the few words worth comparing.
inline StatementKeyword MatchKeyword(std::string_view line) {
  if (line.empty()) return kKwNone;
  auto opens = [line](StatementKeyword k) {
    const std::string_view word = kStatementKeywords[size_t(k)];
    return line.size() >= word.size() && line.compare(0, word.size(), word) == 0 &&
           (line.size() == word.size() || line[word.size()] == ' ');
  };
  auto first = [&opens](std::initializer_list<StatementKeyword> words) {
    for (StatementKeyword k : words)
      if (opens(k)) return k;
    return kKwNone;
  };
  switch (line[0]) {
    case 'c': return first({kKwCase});
    case 'd': return first({kKwDim, kKwDo});
    case 'e': return first({kKwEnd, kKwElse, kKwExit});
    case 'f': return first({kKwFor});
    case 'g': return first({kKwGoto});
    case 'i': return first({kKwIf});
    case 'l': return first({kKwLoop});
    case 'n': return first({kKwNext});
    case 's': return first({kKwSelect});
    case 'u': return first({kKwUntil});
    case 'w': return first({kKwWhile, kKwWend});
    default: return kKwNone;
  }
}
