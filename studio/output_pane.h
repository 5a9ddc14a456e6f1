#pragma once
// The "信息输出区" pane: a page area above a tab strip 20 pixels high. Tab "编译输出" shows
// the compiler's messages, "变量调试" the debug page; "文件查找" leaves the page as it is.
// The message text keeps its last 10,000 lines, so a long compile (one message per compiled
// line) cannot grow it without bound.
#include <QWidget>

#include "widgets/editable_tab_strip.h"

class DebugPane;
class QPlainTextEdit;
class QStackedWidget;

// The strip under the pages. A right-click offers to insert, delete and rename tabs; the
// strip is not editable, so renaming is refused with the strip's own explanation.
class OutputTabStrip final : public EditableTabStrip {
  Q_OBJECT

public:
  explicit OutputTabStrip(QWidget* parent = nullptr);

protected:
  void Warn(const QString& text) override;
};

class OutputPane final : public QWidget {
  Q_OBJECT

public:
  enum Page { CompileOutput = 0, VariableDebug = 1, FileSearch = 2 };
  static constexpr int kMaxLines = 10000;

  explicit OutputPane(QWidget* parent = nullptr);

  void Clear();
  // Appends `text` as one line at the end and scrolls to it.
  void AppendLine(const QString& text);
  void ShowPage(Page page);

  QPlainTextEdit* Text() const { return m_text; }
  DebugPane* Debug() const { return m_debug; }
  OutputTabStrip* Tabs() const { return m_tabs; }
  // The page shown now: the message text or the debug page.
  QWidget* CurrentPage() const;

private:
  void OnTabChosen(int index);

  QStackedWidget* m_pages;
  QPlainTextEdit* m_text;
  DebugPane* m_debug;
  OutputTabStrip* m_tabs;
};
