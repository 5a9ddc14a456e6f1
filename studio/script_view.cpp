#include "studio/script_view.h"

#include <QCloseEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMimeData>
#include <QSaveFile>
#include <QScrollBar>
#include <QTextBlock>

#include "studio/breakpoint_margin.h"
#include "studio/script_document.h"
#include "studio/script_highlighter.h"

namespace {

constexpr const char* kPlainFace = "宋体";
constexpr int kPlainPoints = 9;
constexpr const char* kSaveAsTitle = "保存为语音脚本文件";
constexpr const char* kScriptFilter = "语音脚本文件(*.xvc)";
constexpr const char* kScriptExtension = ".xvc";
constexpr const char* kSavePrompt = "是否保存对 %1 的更改?";
constexpr const char* kPromptTitle = "Larkspur";

QString Text(const char* utf8) { return QString::fromUtf8(utf8); }

}  // namespace

CLarkspurView::CLarkspurView(QWidget* parent)
    : QPlainTextEdit(parent),
      m_document(new CLarkspurDoc(this)),
      m_highlighter(new ScriptHighlighter(document())),
      m_margin(new BreakpointMargin(this)) {
  setObjectName("scriptEditor");
  setLineWrapMode(QPlainTextEdit::NoWrap);
  QFont plain(Text(kPlainFace), kPlainPoints);
  plain.setStyleHint(QFont::TypeWriter);
  setFont(plain);
  document()->setDocumentMargin(2);
  setViewportMargins(BreakpointMargin::kWidth, 0, 0, 0);
  connect(this, &QPlainTextEdit::updateRequest, this, &CLarkspurView::UpdateMargin);
  connect(this, &QPlainTextEdit::cursorPositionChanged, this,
          [this] { emit caretTextChanged(CaretText()); });
  // Setting up the fonts and margins counts as a change; a new editor holds nothing to save.
  document()->setModified(false);
}

CLarkspurView::~CLarkspurView() = default;

bool CLarkspurView::LoadFile(const QString& path) {
  m_document->SetPathName(path);
  m_document->SetCurrentPath(path);
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return false;
  m_fileBytes = file.readAll();
  // A file without any line end is new enough to take the script files' CR LF.
  m_crlf = m_fileBytes.contains("\r\n") || !m_fileBytes.contains('\n');
  QString text = ScriptTextFromBytes(m_fileBytes);
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  setPlainText(text);
  document()->setModified(false);
  moveCursor(QTextCursor::Start);
  return true;
}

QByteArray CLarkspurView::ScriptBytes() const {
  if (!document()->isModified() && !m_fileBytes.isEmpty()) return m_fileBytes;
  return TextWithLineEnds(m_crlf);
}

QByteArray CLarkspurView::CompileText() const { return TextWithLineEnds(true); }

// The raw text keeps every character as typed (plain-text export would turn a no-break space
// into a space); its paragraph separators are the line ends.
QByteArray CLarkspurView::TextWithLineEnds(bool crlf) const {
  QString text = document()->toRawText();
  text.replace(QChar::ParagraphSeparator, crlf ? QStringLiteral("\r\n") : QStringLiteral("\n"));
  return ScriptBytesFromText(text);
}

// The text goes to a new file beside the old one, which replaces it only once it is complete:
// a full disk or a crash halfway leaves the old script as it was, never half of either.
bool CLarkspurView::WriteFile(const QString& path) {
  const QByteArray bytes = ScriptBytes();
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return false;
  if (file.write(bytes) != bytes.size()) return false;
  if (!file.commit()) return false;
  m_fileBytes = bytes;
  document()->setModified(false);
  return true;
}

bool CLarkspurView::Save() {
  const QString path = m_document->PathName();
  m_document->SetCurrentPath(path);
  if (path.isEmpty()) return false;
  return WriteFile(path);
}

QString CLarkspurView::WithScriptExtension(const QString& chosen) {
  return chosen.contains(Text(kScriptExtension)) ? chosen : chosen + Text(kScriptExtension);
}

QString CLarkspurView::SaveAs(const QString& chosen) {
  if (chosen.isEmpty()) return {};
  const QString path = WithScriptExtension(chosen);
  // A name that cannot be written is not taken: the document stays with the file that holds it.
  if (!WriteFile(path)) return {};
  m_document->SetPathName(path);
  setWindowTitle(QFileInfo(path).fileName());
  return path;
}

QFileDialog* CLarkspurView::SaveAsDialog() {
  auto* dialog = new QFileDialog(this, Text(kSaveAsTitle));
  dialog->setObjectName("saveAsDialog");
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setNameFilter(Text(kScriptFilter));
  // Qt's own dialog, so the extension rule below is the only one that applies.
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  return dialog;
}

void CLarkspurView::ToggleBreakpoint(int line) {
  const bool set = !m_breakpoints.contains(line);
  if (set) m_breakpoints.append(line);
  else m_breakpoints.removeAll(line);
  emit breakpointToggled(line, set);
  m_margin->update();
}

void CLarkspurView::ToggleBreakAt(int y) {
  QTextCursor caret = cursorForPosition(QPoint(0, y));
  caret.movePosition(QTextCursor::StartOfBlock);
  setTextCursor(caret);
  ToggleBreakpoint(caret.blockNumber());
}

int CLarkspurView::FirstVisibleLine() const { return firstVisibleBlock().blockNumber(); }

std::vector<std::pair<int, int>> CLarkspurView::VisibleLineTops() const {
  std::vector<std::pair<int, int>> lines;
  QTextBlock block = firstVisibleBlock();
  qreal top = blockBoundingGeometry(block).translated(contentOffset()).top();
  while (block.isValid() && top <= viewport()->height()) {
    lines.emplace_back(block.blockNumber(), int(top));
    top += blockBoundingRect(block).height();
    block = block.next();
  }
  return lines;
}

void CLarkspurView::ScrollLineToTop(int line) {
  horizontalScrollBar()->setValue(0);
  // Without wrapping every line is one step of the vertical scroll bar.
  verticalScrollBar()->setValue(line);
}

void CLarkspurView::SetCoverage(const QMap<int, bool>& lines) {
  m_coverage = lines;
  m_margin->update();
}

void CLarkspurView::ShowRunLine(int line) {
  if (line != m_runLine) {
    m_runLine = line;
    const auto visible = VisibleLineTops();
    // The last line shown whole; a line cut off at the bottom is scrolled up like a hidden one.
    int last = FirstVisibleLine();
    for (const auto& [number, top] : visible) {
      const QTextBlock block = document()->findBlockByNumber(number);
      if (top + blockBoundingRect(block).height() <= viewport()->height()) last = number;
    }
    if (line < FirstVisibleLine() || line > last) ScrollLineToTop(line);
  }
  m_margin->update();
}

bool CLarkspurView::GotoFunction(const QString& name) {
  QTextCursor match(document());
  for (;;) {
    match = document()->find(name, match, QTextDocument::FindWholeWords);
    if (match.isNull()) break;
    if (match.block().text().toLower().contains(QStringLiteral("function "))) {
      ScrollLineToTop(match.blockNumber());
      m_margin->update();
      return true;
    }
  }
  m_margin->update();
  return false;
}

QString CLarkspurView::CaretText() const {
  const QTextCursor caret = textCursor();
  return QString::asprintf("行%04d %03d列", caret.blockNumber(), caret.positionInBlock());
}

// Shift+Enter would insert a line separator inside the line, which GBK cannot hold and the
// compiler would not see as a line end; it starts a new line like Enter.
void CLarkspurView::keyPressEvent(QKeyEvent* event) {
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  if (enter && event->modifiers().testFlag(Qt::ShiftModifier)) {
    QKeyEvent plain(event->type(), event->key(), event->modifiers() & ~Qt::ShiftModifier, QStringLiteral("\r"),
                    event->isAutoRepeat(), ushort(event->count()));
    QPlainTextEdit::keyPressEvent(&plain);
    event->setAccepted(plain.isAccepted());
    return;
  }
  QPlainTextEdit::keyPressEvent(event);
}

QString CLarkspurView::WithEditorLineBreaks(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    switch (text[i].unicode()) {
      case u'\r':
        if (i + 1 < text.size() && text[i + 1] == u'\n') ++i;  // CR LF is one line end
        [[fallthrough]];
      case u'\n':
      case u'\v':
      case u'\f':
      case 0x0085:  // next line
      case 0x2028:  // line separator
      case 0x2029:  // paragraph separator
        out += QLatin1Char('\n');  // a new block, which is a line end when saved
        break;
      default:
        out += text[i];
    }
  }
  return out;
}

void CLarkspurView::PasteText(const QString& text) { insertPlainText(WithEditorLineBreaks(text)); }

void CLarkspurView::insertFromMimeData(const QMimeData* source) {
  if (!source || !source->hasText()) {
    QPlainTextEdit::insertFromMimeData(source);
    return;
  }
  // The base class inserts the plain text itself (undo step, read-only editor, caret in view).
  QMimeData plain;
  plain.setText(WithEditorLineBreaks(source->text()));
  QPlainTextEdit::insertFromMimeData(&plain);
}

void CLarkspurView::resizeEvent(QResizeEvent* event) {
  QPlainTextEdit::resizeEvent(event);
  const QRect area = contentsRect();
  m_margin->setGeometry(area.left(), area.top(), BreakpointMargin::kWidth, area.height());
}

void CLarkspurView::UpdateMargin(const QRect& rect, int dy) {
  if (dy != 0) m_margin->scroll(0, dy);
  else m_margin->update(0, rect.y(), m_margin->width(), rect.height());
}

// A changed text is offered for saving; a document without a file is saved through the save
// dialog, and closing waits for the choice.
void CLarkspurView::closeEvent(QCloseEvent* event) {
  if (!document()->isModified()) {
    event->accept();
    return;
  }
  const QString name = m_document->PathName().isEmpty() ? windowTitle()
                                                         : QFileInfo(m_document->PathName()).fileName();
  const auto choice = QMessageBox::question(
      this, Text(kPromptTitle), Text(kSavePrompt).arg(name),
      QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, QMessageBox::Save);
  if (choice == QMessageBox::Cancel) {
    event->ignore();
    return;
  }
  if (choice == QMessageBox::Save) {
    bool saved = false;
    if (m_document->PathName().isEmpty()) {
      const QString chosen = QFileDialog::getSaveFileName(this, Text(kSaveAsTitle), {}, Text(kScriptFilter),
                                                          nullptr, QFileDialog::DontUseNativeDialog);
      saved = !SaveAs(chosen).isEmpty();
    } else {
      saved = Save();
    }
    if (!saved) {
      event->ignore();
      return;
    }
  }
  event->accept();
}
