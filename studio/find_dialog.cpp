/*
 * Searches and edits whichever editor SetEditor last supplied, taking the search text and case
 * choice from the fields at each call. The editor's own selection is the only record of the
 * current match: FindNext sets it and ReplaceOne tests it before replacing. ReplaceAll works on
 * the document directly and ignores the caret. The editor is borrowed, so SetEditor must be called
 * again before that editor is destroyed.
 */
#include "studio/find_dialog.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextDocument>
#include <QVBoxLayout>

namespace {

constexpr const char* kFindTitle = "查找";
constexpr const char* kReplaceTitle = "替换";
constexpr const char* kFindLabel = "查找内容(&N):";
constexpr const char* kReplaceLabel = "替换为(&P):";
constexpr const char* kMatchCase = "区分大小写(&C)";
constexpr const char* kFindNext = "查找下一个(&F)";
constexpr const char* kReplaceOne = "替换(&R)";
constexpr const char* kReplaceAll = "全部替换(&A)";
constexpr const char* kClose = "取消";

QString Text(const char* utf8) { return QString::fromUtf8(utf8); }

}  // namespace

FindDialog::FindDialog(QWidget* parent)
    : QDialog(parent), m_find(new QLineEdit), m_replace(new QLineEdit), m_case(new QCheckBox(Text(kMatchCase))) {
  setObjectName("findDialog");
  auto* form = new QFormLayout;
  form->addRow(Text(kFindLabel), m_find);
  form->addRow(Text(kReplaceLabel), m_replace);
  form->addRow(m_case);
  auto* next = new QPushButton(Text(kFindNext));
  m_replaceButton = new QPushButton(Text(kReplaceOne));
  m_replaceAllButton = new QPushButton(Text(kReplaceAll));
  auto* close = new QPushButton(Text(kClose));
  // Enter in either text field therefore finds the next match.
  next->setDefault(true);
  connect(next, &QPushButton::clicked, this, &FindDialog::FindNext);
  connect(m_replaceButton, &QPushButton::clicked, this, &FindDialog::ReplaceOne);
  connect(m_replaceAllButton, &QPushButton::clicked, this, &FindDialog::ReplaceAll);
  // Hiding keeps the fields' contents for the next Open.
  connect(close, &QPushButton::clicked, this, &QDialog::hide);
  auto* buttons = new QVBoxLayout;
  for (QPushButton* button : {next, m_replaceButton, m_replaceAllButton, close}) buttons->addWidget(button);
  buttons->addStretch();
  auto* layout = new QHBoxLayout(this);
  layout->addLayout(form, 1);
  layout->addLayout(buttons);
}

void FindDialog::Open(bool replacing) {
  setWindowTitle(Text(replacing ? kReplaceTitle : kFindTitle));
  for (QWidget* part : {static_cast<QWidget*>(m_replace), static_cast<QWidget*>(m_replaceButton),
                        static_cast<QWidget*>(m_replaceAllButton)})
    part->setVisible(replacing);
  // Hiding the field alone is not enough; the form row takes its label along.
  if (auto* form = findChild<QFormLayout*>()) form->setRowVisible(m_replace, replacing);
  // A selection in the editor becomes the search text; without one the previous text stays,
  // selected below so that typing replaces it.
  if (m_editor && m_editor->textCursor().hasSelection())
    m_find->setText(m_editor->textCursor().selectedText());
  show();
  raise();
  m_find->setFocus();
  m_find->selectAll();
}

// The search starts at the caret, or after the current selection, so repeated calls move from
// match to match. With a single match, the second call wraps and selects it again, returning true.
bool FindDialog::FindNext() {
  if (m_editor == nullptr || m_find->text().isEmpty()) return false;
  QTextDocument::FindFlags flags;
  if (m_case->isChecked()) flags |= QTextDocument::FindCaseSensitively;
  if (m_editor->find(m_find->text(), flags)) return true;
  // Once round from the start, the way an editor's find wraps.
  const QTextCursor kept = m_editor->textCursor();
  m_editor->moveCursor(QTextCursor::Start);
  if (m_editor->find(m_find->text(), flags)) return true;
  // The failed second search left the caret at the start; this puts back the caret and selection
  // the user had.
  m_editor->setTextCursor(kept);
  return false;
}

// The whole selection must equal the search text, under the same case rule the search uses.
bool FindDialog::Matches(const QString& selected) const {
  return QString::compare(selected, m_find->text(),
                          m_case->isChecked() ? Qt::CaseSensitive : Qt::CaseInsensitive) == 0;
}

// With no match selected yet, the first call only finds one and the second replaces it. The result
// tells whether another match was found, not whether text was replaced: replacing the last
// occurrence returns false.
bool FindDialog::ReplaceOne() {
  if (m_editor == nullptr || m_find->text().isEmpty()) return false;
  QTextCursor caret = m_editor->textCursor();
  if (caret.hasSelection() && Matches(caret.selectedText())) caret.insertText(m_replace->text());
  return FindNext();
}

int FindDialog::ReplaceAll() {
  if (m_editor == nullptr || m_find->text().isEmpty()) return 0;
  QTextDocument::FindFlags flags;
  if (m_case->isChecked()) flags |= QTextDocument::FindCaseSensitively;
  QTextDocument* document = m_editor->document();
  QTextCursor edit(document);
  // Edits made through the other cursor also join this block, because it belongs to the document.
  edit.beginEditBlock();
  int count = 0;
  // Starts at position 0 and does not wrap. After insertText the cursor stands behind the new
  // text, so inserted text is not searched again: replacing "a" with "aa" in "a b a" gives "aa b
  // aa" and a count of 2, and the loop ends.
  for (QTextCursor found = document->find(m_find->text(), 0, flags); !found.isNull();
       found = document->find(m_find->text(), found, flags)) {
    found.insertText(m_replace->text());
    ++count;
  }
  edit.endEditBlock();
  return count;
}
