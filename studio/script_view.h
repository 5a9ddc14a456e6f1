#pragma once
// The editor of one script: plain text without wrapping, in the GBK bytes and line ends of its
// file, with keyword colouring, the breakpoint margin, the line the debugged channel is at and
// the caret's line and column for the status bar.
//
// The editor knows nothing of the debug link: a toggled breakpoint is announced with
// breakpointToggled, and whoever follows the running script connects to it.
#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPlainTextEdit>
#include <utility>
#include <vector>

class BreakpointMargin;
class CLarkspurDoc;
class ScriptHighlighter;

class CLarkspurView final : public QPlainTextEdit {
  Q_OBJECT

public:
  explicit CLarkspurView(QWidget* parent = nullptr);
  ~CLarkspurView() override;

  CLarkspurDoc& Document() const { return *m_document; }
  ScriptHighlighter& Highlighter() const { return *m_highlighter; }
  BreakpointMargin& Margin() const { return *m_margin; }

  // Gives the document `path` and loads the file's bytes; a file that cannot be read leaves
  // the editor empty (the document keeps the path). Returns whether the file was read.
  bool LoadFile(const QString& path);
  // The whole text as it goes to a file or to the compiler: GBK, with the file's line ends
  // (CR LF for a new document). An editor whose text was not changed since it was loaded or
  // saved gives back exactly the bytes it read.
  QByteArray ScriptBytes() const;
  // The whole text as the compiler reads it: GBK with CR LF after every line, whatever the
  // file's own line ends are.
  QByteArray CompileText() const;
  // Copies the path into the current path and writes the whole text there, replacing the file
  // only once the new text is complete. False, with the file as it was, when the document has
  // no path or the file cannot be written.
  bool Save();
  // Writes the text to `chosen` (with ".xvc" appended when it does not contain it) and gives
  // the document that path; the current path stays as it was. Returns the path used; empty on
  // failure, when the document keeps its path and title.
  QString SaveAs(const QString& chosen);
  // The save dialog "保存为语音脚本文件", not yet shown; whoever shows it saves with SaveAs.
  class QFileDialog* SaveAsDialog();
  static QString WithScriptExtension(const QString& chosen);

  // 0-based lines with a breakpoint, in the order they were set.
  const QList<int>& Breakpoints() const { return m_breakpoints; }
  // Sets the breakpoint of `line` when it has none, clears it otherwise.
  void ToggleBreakpoint(int line);
  // A click in the margin at height `y` (viewport coordinates): the caret goes to that line
  // (the last line for a click below the text) and its breakpoint toggles.
  void ToggleBreakAt(int y);

  // The line the debugged channel last reported, -1 before the first report.
  int RunLine() const { return m_runLine; }
  // Marks `line` as the run line; a line off screen is scrolled to the top. The caret stays.
  void ShowRunLine(int line);
  // Scrolls the definition of function `name` to the top. False when the text has none.
  bool GotoFunction(const QString& name);

  // The lines (0-based) that 运行测试's scenarios ran (true) or did not run (false); lines
  // that cannot run are absent. The margin marks them until the next run; empty: no marks.
  const QMap<int, bool>& Coverage() const { return m_coverage; }
  void SetCoverage(const QMap<int, bool>& lines);

  int FirstVisibleLine() const;
  // Each visible line with the top of its first character, in viewport coordinates.
  std::vector<std::pair<int, int>> VisibleLineTops() const;
  // "行%04d %03d列" for the caret: its 0-based line and its column within the line.
  QString CaretText() const;

  // Inserts a pasted text at the caret, each of its line breaks a line end of the editor.
  void PasteText(const QString& text);
  // The text with every line break it may hold (CR LF, CR, LF, NEL, VT, FF, U+2028, U+2029)
  // made the editor's own line end, as Enter makes it: a script file and the compiler know
  // only CR LF, and GBK has none of the other separators (they would be saved as "?").
  static QString WithEditorLineBreaks(const QString& text);

signals:
  void breakpointToggled(int line, bool set);
  void caretTextChanged(const QString& text);

protected:
  void keyPressEvent(QKeyEvent* event) override;
  // Paste and drop both come here.
  void insertFromMimeData(const QMimeData* source) override;
  void resizeEvent(QResizeEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

private:
  bool WriteFile(const QString& path);
  QByteArray TextWithLineEnds(bool crlf) const;
  void ScrollLineToTop(int line);
  void UpdateMargin(const QRect& rect, int dy);

  CLarkspurDoc* m_document;
  ScriptHighlighter* m_highlighter;
  BreakpointMargin* m_margin;
  QList<int> m_breakpoints;
  QMap<int, bool> m_coverage;
  int m_runLine = -1;
  bool m_crlf = true;
  // The bytes last read or written, given back unchanged while the text is unmodified, so
  // that bytes outside GBK or mixed line ends survive a save of an unedited file.
  QByteArray m_fileBytes;
};
