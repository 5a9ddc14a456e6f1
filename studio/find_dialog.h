#pragma once
// Find and replace in the active editor: "查找" searches forward from the caret (wrapping to
// the start once), "查找下一个" repeats the last search, "替换" replaces the found text and
// finds the next, "全部替换" replaces every occurrence as one undo step.
#include <QDialog>

class QCheckBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

class FindDialog final : public QDialog {
  Q_OBJECT

public:
  explicit FindDialog(QWidget* parent = nullptr);

  void SetEditor(QPlainTextEdit* editor) { m_editor = editor; }
  // Shows the dialog for finding only, or for finding and replacing.
  void Open(bool replacing);

  // False when the text does not occur (then nothing is selected anew).
  bool FindNext();
  bool ReplaceOne();
  int ReplaceAll();

  QLineEdit* FindText() const { return m_find; }
  QLineEdit* ReplaceText() const { return m_replace; }
  QCheckBox* MatchCase() const { return m_case; }

private:
  bool Matches(const QString& selected) const;

  QPlainTextEdit* m_editor = nullptr;
  QLineEdit* m_find;
  QLineEdit* m_replace;
  QCheckBox* m_case;
  QPushButton* m_replaceButton;
  QPushButton* m_replaceAllButton;
};
