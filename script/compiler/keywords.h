#pragma once
// The words of the script language, in one table that the statement compiler, the block
// scanners and the studio's colouring all read. The head of the table is the words that open a
// statement line, in the order the statement compiler tries them; the rest stand inside a line
// or at file level.
#include <array>
#include <initializer_list>
#include <span>
#include <string_view>

// ORDER language-words
enum StatementKeyword : int {
  kKwDim, kKwEnd, kKwElse, kKwIf, kKwDo, kKwWhile, kKwUntil, kKwLoop, kKwExit, kKwFor,
  kKwNext, kKwSelect, kKwCase, kKwWend, kKwGoto,
  kKwNone,  // a line that opens with none of them: an assignment or a call
};

// ORDER language-words: the words after the statement keywords.
enum InlineWord : int {
  kWordFunction = kKwNone, kWordThen, kWordTo, kWordStep, kWordIs, kWordInclude,
  kWordCount,
};

// ORDER language-words
inline constexpr std::array<std::string_view, kWordCount> kLanguageWords = {
    "dim", "end", "else", "if", "do", "while", "until", "loop", "exit", "for",
    "next", "select", "case", "wend", "goto",
    "function", "then", "to", "step", "is", "#include",
};

// The words that open a statement: the head of the table.
inline constexpr std::span<const std::string_view, kKwNone> kStatementKeywords{kLanguageWords.data(), kKwNone};

inline constexpr std::string_view Word(int word) { return kLanguageWords[size_t(word)]; }

// A quote mark outside a double-quoted literal starts a comment that runs to the end of the line.
inline constexpr std::string_view kCommentMark = "'";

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
