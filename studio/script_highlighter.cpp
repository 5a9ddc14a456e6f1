#include "studio/script_highlighter.h"

#include <iterator>
#include <string_view>

#include "script/compiler/keywords.h"

namespace {

enum class EntryClass { Word, Include, Comment };

struct ColourEntry {
  std::string_view text;
  EntryClass kind;
};

// ORDER colour-entries: the words of the script language (from its one table) that the editor
// shows in bold blue, searched in this order, and the comment mark. "do" stands twice, as it
// always has; the second pass finds nothing new. "while", "wend" and "is" are not coloured.
constexpr ColourEntry kColourTable[] = {
    {Word(kKwDim), EntryClass::Word},      {Word(kWordInclude), EntryClass::Include},
    {Word(kWordFunction), EntryClass::Word}, {Word(kKwEnd), EntryClass::Word},
    {Word(kKwGoto), EntryClass::Word},     {Word(kKwIf), EntryClass::Word},
    {Word(kKwElse), EntryClass::Word},     {Word(kKwSelect), EntryClass::Word},
    {Word(kKwCase), EntryClass::Word},     {Word(kWordThen), EntryClass::Word},
    {Word(kWordStep), EntryClass::Word},   {Word(kKwDo), EntryClass::Word},
    {Word(kKwUntil), EntryClass::Word},    {Word(kKwExit), EntryClass::Word},
    {Word(kKwDo), EntryClass::Word},       {Word(kKwLoop), EntryClass::Word},
    {Word(kKwFor), EntryClass::Word},      {Word(kWordTo), EntryClass::Word},
    {Word(kKwNext), EntryClass::Word},     {kCommentMark, EntryClass::Comment},
};
static_assert(std::size(kColourTable) == 20);

// An odd number of double quotes before `end` means the match lies inside a string literal.
bool InsideLiteral(const QString& line, int end) {
  int quotes = 0;
  for (int i = 0; i < end && i < line.size(); ++i) quotes += line[i] == u'"';
  return quotes % 2 == 1;
}

// Only the space counts as blank in the script language; a colon separates statements.
bool StartsWord(const QString& line, int column) {
  return column == 0 || line[column - 1] == u' ' || line[column - 1] == u':';
}

// The block text carries no line end. A line break may still sit in it when a line of a
// file ended in a lone CR; it ends a word like the line's end does.
bool EndsWord(const QString& line, int end, bool quoteAllowed) {
  if (end >= line.size()) return true;
  const QChar next = line[end];
  return next == u' ' || next == u'\r' || (quoteAllowed && next == u'"');
}

}  // namespace

ScriptHighlighter::ScriptHighlighter(QTextDocument* document) : QSyntaxHighlighter(document) {}

void ScriptHighlighter::highlightBlock(const QString& text) {
  for (const ColourEntry& entry : kColourTable) {
    const QString word = QString::fromLatin1(entry.text.data(), qsizetype(entry.text.size()));
    for (int at = text.indexOf(word, 0, Qt::CaseInsensitive); at >= 0;
         at = text.indexOf(word, at + 1, Qt::CaseInsensitive)) {
      const int end = at + int(word.size());
      if (InsideLiteral(text, end)) continue;
      switch (entry.kind) {
        case EntryClass::Word:
        case EntryClass::Include:
          if (StartsWord(text, at) && EndsWord(text, end, entry.kind == EntryClass::Include))
            ColourKeyword(at, int(word.size()));
          break;
        case EntryClass::Comment:
          ColourComment(at, int(text.size()));
          break;
      }
    }
  }
}

void ScriptHighlighter::ColourKeyword(int position, int length) {
  for (int i = position; i < position + length; ++i) {
    QTextCharFormat merged = format(i);
    merged.setFontWeight(QFont::Bold);
    merged.setForeground(KeywordColour());
    setFormat(i, 1, merged);
  }
}

// Only the colour changes, so a keyword inside the comment keeps its bold face.
void ScriptHighlighter::ColourComment(int position, int lineLength) {
  for (int i = position; i < lineLength; ++i) {
    QTextCharFormat merged = format(i);
    merged.setForeground(CommentColour());
    setFormat(i, 1, merged);
  }
}
