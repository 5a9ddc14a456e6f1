#pragma once
// The words that open a statement line. The statement compiler tries them in this order, and
// the studio's colouring uses the same table.
#include <array>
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
// character is a space or the end of the line.
// No keyword is another followed by a space, so at most one matches: words with another first
// letter are skipped without comparing.
inline StatementKeyword MatchKeyword(std::string_view line) {
  if (line.empty()) return kKwNone;
  for (size_t k = 0; k < kStatementKeywords.size(); ++k) {
    std::string_view word = kStatementKeywords[k];
    if (word[0] != line[0]) continue;
    if (line.substr(0, word.size()) == word && (line.size() == word.size() || line[word.size()] == ' '))
      return StatementKeyword(k);
  }
  return kKwNone;
}
