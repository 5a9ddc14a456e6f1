#pragma once
// Keyword and comment colouring of script text. It follows the script language's own word
// rules: a keyword stands at the start of a line or after a space or a colon, and ends the
// line or is followed by a space; "#include" may also be followed directly by a quote; text
// inside a string literal is never coloured; a quote character outside a literal starts a
// comment that runs to the end of the line.
//
// Every line is coloured the same way whenever it changes, however it changed (typing,
// pasting several lines, undo, loading), so the whole text always shows one consistent
// colouring.
#include <QSyntaxHighlighter>
#include <QTextCharFormat>

class ScriptHighlighter final : public QSyntaxHighlighter {
  Q_OBJECT

public:
  explicit ScriptHighlighter(QTextDocument* document);

  static QColor KeywordColour() { return QColor(0, 0, 255); }
  static QColor CommentColour() { return QColor(0, 150, 0); }

protected:
  void highlightBlock(const QString& text) override;

private:
  void ColourKeyword(int position, int length);
  void ColourComment(int position, int lineLength);
};
