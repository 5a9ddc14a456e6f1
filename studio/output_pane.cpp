/*
 * Stacks the message text and the debug page above a tab strip and maps the chosen tab to a page.
 * Clicks arrive through the strip's currentChanged signal and program calls through ShowPage, and
 * both end in OnTabChosen.
 */
#include "studio/output_pane.h"

#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "studio/debug_pane.h"

namespace {

// Listed in the order of OutputPane::Page, whose values serve as tab indexes.
constexpr const char* kTabTexts[] = {"编译输出", "变量调试", "文件查找"};
constexpr const char* kTextFace = "宋体";
constexpr int kTextPoints = 9;
constexpr int kStripHeight = 20;
constexpr const char* kWarningTitle = "提示";

QString Utf8(const char* utf8) { return QString::fromUtf8(utf8); }

// Shown without a nested event loop, so debug reports keep arriving meanwhile.
void ShowWarning(QWidget* parent, const QString& text) {
  auto* box = new QMessageBox(QMessageBox::Warning, Utf8(kWarningTitle), text, QMessageBox::Ok, parent);
  // The box outlives this call, as open() returns at once, so it has to delete itself when closed.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

}  // namespace

OutputTabStrip::OutputTabStrip(QWidget* parent) : EditableTabStrip(parent) {
  setObjectName("outputTabs");
  setDrawBase(false);
  setExpanding(false);
  setShape(QTabBar::RoundedSouth);
  setFixedHeight(kStripHeight);
  for (const char* text : kTabTexts) addTab(Utf8(text));
  setCurrentIndex(0);
}

void OutputTabStrip::Warn(const QString& text) { ShowWarning(this, text); }

OutputPane::OutputPane(QWidget* parent)
    : QWidget(parent),
      m_pages(new QStackedWidget),
      m_text(new QPlainTextEdit),
      m_debug(new DebugPane),
      m_tabs(new OutputTabStrip) {
  setObjectName("outputPane");
  m_text->setObjectName("outputText");
  m_text->setReadOnly(true);
  m_text->setLineWrapMode(QPlainTextEdit::NoWrap);
  m_text->setMaximumBlockCount(kMaxLines);
  m_text->setFont(QFont(Utf8(kTextFace), kTextPoints));
  m_text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // The first page added becomes the current one, which agrees with the strip starting on tab 0.
  m_pages->addWidget(m_text);
  m_pages->addWidget(m_debug);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(m_pages, 1);
  layout->addWidget(m_tabs);
  connect(m_tabs, &QTabBar::currentChanged, this, &OutputPane::OnTabChosen);
}

void OutputPane::Clear() { m_text->clear(); }

void OutputPane::AppendLine(const QString& text) {
  m_text->appendPlainText(text);
  // Moves to the end even if the user had scrolled up to read earlier messages.
  m_text->verticalScrollBar()->setValue(m_text->verticalScrollBar()->maximum());
}

// An index that matches neither page, such as FileSearch, leaves the current one in place.
void OutputPane::OnTabChosen(int index) {
  if (index == CompileOutput) m_pages->setCurrentWidget(m_text);
  else if (index == VariableDebug) m_pages->setCurrentWidget(m_debug);
}

void OutputPane::ShowPage(Page page) {
  m_tabs->setCurrentIndex(page);
  // Setting the index emits currentChanged only when it differs, so the page is also chosen
  // directly; after a real change this second call has no further effect.
  OnTabChosen(page);
}

QWidget* OutputPane::CurrentPage() const { return m_pages->currentWidget(); }
