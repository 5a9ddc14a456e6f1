// The studio with real widgets on the offscreen platform: colouring, the editor's files,
// margin, status text and scrolling, the frame's menus and panes, compiling real scripts,
// simulation's start-up file, and the debug link at the datagram level on loopback.
//
// `studio_tests CLASS [QtTest options]` runs one class; without a class every class runs.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QTimer>
#include <QLabel>
#include <QLineEdit>
#include <QCheckBox>
#include <QListWidget>
#include <QProcess>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSettings>
#include <QStackedWidget>
#include <QTableWidget>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <QTreeWidget>
#include <algorithm>
#include <functional>
#include <memory>

#include "debuglink/datagram.h"
#include "platform/instance_lock.h"
#include "free_ports.h"
#include "line_client.h"
#include "platform/profile.h"
#include "widgets/about_box.h"
#include "studio/breakpoint_margin.h"
#include "studio/debug_pane.h"
#include "studio/file_type.h"
#include "studio/find_dialog.h"
#include "studio/flow_tests.h"
#include "studio/output_pane.h"
#include "studio/script_document.h"
#include "studio/script_highlighter.h"
#include "studio/script_view.h"
#include "studio/simulation.h"
#include "studio/studio_frame.h"
#include "studio/workspace_tree.h"
#include "studio_test_env.h"

using namespace studio_test;
namespace dl = xvc::debuglink;

namespace {

// The session every class shares: set up in main before the application starts.
xvc::test::TempDir* g_session = nullptr;
UdpPeer* g_service = nullptr;  // stands in for the running script's debug service
int g_reportPort = 0;           // where the studio receives reports

QString Home() { return QString::fromStdString(g_session->Path("Home/")); }

QString WriteHomeFile(const QString& name, const std::string& bytes) {
  return QString::fromStdString(g_session->Write("Home/" + name.toStdString(), bytes));
}

std::string ReadFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return "<missing>";
  return file.readAll().toStdString();
}

// One letter per character of `block`: K bold blue, C green, B bold green, _ plain.
QString ColourCodes(const QTextBlock& block) {
  QString codes(block.length() - 1, u'_');
  for (const QTextLayout::FormatRange& range : block.layout()->formats()) {
    const bool bold = range.format.fontWeight() >= QFont::Bold;
    const QColor colour = range.format.foreground().color();
    QChar code = u'?';
    if (bold && colour == ScriptHighlighter::KeywordColour()) code = u'K';
    else if (colour == ScriptHighlighter::CommentColour()) code = bold ? u'B' : u'C';
    for (int i = range.start; i < range.start + range.length && i < codes.size(); ++i) codes[i] = code;
  }
  return codes;
}

QByteArray Lowered(const QString& path) { return path.toUtf8().toLower(); }

// Answers the modal dialog that shows next with `answer`, again while it stays open (a file
// dialog may still be reading its folder the first time); a dialog that never comes is never
// answered, and the test's own checks find what is missing.
class ModalAnswer final : public QObject {
public:
  explicit ModalAnswer(std::function<void(QWidget*)> answer) : m_answer(std::move(answer)) {
    connect(&m_poll, &QTimer::timeout, this, [this] {
      QWidget* modal = QApplication::activeModalWidget();
      if (modal == nullptr) return;
      if (!m_answered) {
        m_answered = true;
        m_kind = modal->metaObject()->className();
        m_title = modal->windowTitle();
      }
      m_answer(modal);
    });
    m_poll.start(50);
  }
  bool Answered() const { return m_answered; }
  // The class of the dialog answered ("QMessageBox", "QFileDialog").
  const QByteArray& Kind() const { return m_kind; }
  const QString& Title() const { return m_title; }

private:
  std::function<void(QWidget*)> m_answer;
  QTimer m_poll;
  bool m_answered = false;
  QByteArray m_kind;
  QString m_title;
};

void PressButton(QWidget* modal, QMessageBox::StandardButton button) {
  if (auto* box = qobject_cast<QMessageBox*>(modal)) box->button(button)->click();
  else modal->close();
}

// Whether process `pid` still runs (a process that ended but was not yet reaped does not).
bool ProcessRuns(qint64 pid) {
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return false;
  const QByteArray line = stat.readAll();
  const qsizetype close = line.lastIndexOf(')');
  return close > 0 && line.size() > close + 2 && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

bool HostLockHeld() { return !xvc::SingleInstanceLock("Brannock").Acquired(); }

}  // namespace

// ================================================================== colouring

class HighlighterTests : public QObject {
  Q_OBJECT

private slots:
  void colouring_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("codes");
    // Rows are named by the line they colour.
    QTest::newRow("Dim x") << "Dim x" << "KKK__";
    QTest::newRow("dimx") << "dimx" << "____";
    QTest::newRow("a=1:if a then") << "a=1:if a then" << "____KK___KKKK";
    QTest::newRow("s = \"if then\"") << "s = \"if then\"" << "_____________";
    QTest::newRow("' dim x") << "' dim x" << "CCBBBCC";
    QTest::newRow("#include\"lib.xvc\"") << "#include\"lib.xvc\"" << "KKKKKKKK_________";
    QTest::newRow("#include \"lib.xvc\"") << "#include \"lib.xvc\"" << "KKKKKKKK__________";
    QTest::newRow("endif") << "endif" << "_____";
    QTest::newRow("end if") << "end if" << "KKK_KK";
    QTest::newRow("goto menu") << "goto menu" << "KKKK_____";
    QTest::newRow("x = \"it's\" ' note") << "x = \"it's\" ' note" << "___________CCCCCC";
    QTest::newRow("for i = 1 to 3 step 1") << "for i = 1 to 3 step 1" << "KKK_______KK___KKKK__";
    QTest::newRow("  do until a") << "  do until a" << "__KK_KKKKK__";
  }
  void colouring() {
    QFETCH(QString, line);
    QFETCH(QString, codes);
    QTextDocument document;
    ScriptHighlighter highlighter(&document);
    document.setPlainText(line);
    highlighter.rehighlight();
    QCOMPARE(ColourCodes(document.firstBlock()), codes);
  }

  // Pasting several lines colours every one of them, not only the line the caret ends on.
  void pastedLinesAreColoured() {
    CLarkspurView view;
    view.setPlainText(QStringLiteral("x = 1\n"));
    view.moveCursor(QTextCursor::End);
    QApplication::clipboard()->setText(QStringLiteral("dim a\nif a then\nend if"));
    view.paste();
    QCOMPARE(view.document()->blockCount(), 4);
    view.Highlighter().rehighlight();
    QCOMPARE(ColourCodes(view.document()->findBlockByNumber(1)), QStringLiteral("KKK__"));
    QCOMPARE(ColourCodes(view.document()->findBlockByNumber(2)), QStringLiteral("KK___KKKK"));
    QCOMPARE(ColourCodes(view.document()->findBlockByNumber(3)), QStringLiteral("KKK_KK"));
  }
};

// ================================================================== the editor

class EditorTests : public QObject {
  Q_OBJECT

private slots:
  // Bytes outside GBK and a lone LF survive a save of a text that was not edited.
  void unchangedTextSavesTheSameBytes() {
    const std::string bytes = Script("' 中文注释\nfunction voicemain()\nend function\n") + "x\xff\n";
    const QString path = WriteHomeFile("Keep.xvc", bytes);
    CLarkspurView view;
    QVERIFY(view.LoadFile(path));
    QVERIFY(view.toPlainText().startsWith(QStringLiteral("' 中文注释\nfunction")));
    QVERIFY(view.Save());
    QCOMPARE(ReadFile(path), bytes);
  }

  void editedTextSavesGbkWithCrLf() {
    const QString path = WriteHomeFile("Edit.xvc", Script("' 中文\ndim a\n"));
    CLarkspurView view;
    QVERIFY(view.LoadFile(path));
    view.moveCursor(QTextCursor::End);
    view.insertPlainText(QStringLiteral("a = \"你好\""));
    QVERIFY(view.Save());
    QCOMPARE(ReadFile(path), Script("' 中文\ndim a\na = \"你好\""));
  }

  void missingFileLeavesEditorEmpty() {
    CLarkspurView view;
    QVERIFY(!view.LoadFile(Home() + "Nothing.xvc"));
    QVERIFY(view.toPlainText().isEmpty());
    QCOMPARE(view.Document().PathName(), Home() + "Nothing.xvc");
  }

  void saveWithoutPathWritesNothing() {
    CLarkspurView view;
    view.setPlainText(QStringLiteral("dim a"));
    QVERIFY(!view.Save());
  }

  void saveAsNaming_data() {
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("written");
    QTest::newRow("main") << "main" << "main.xvc";
    QTest::newRow("main.xvc") << "main.xvc" << "main.xvc";
    QTest::newRow("main.xvc.bak") << "main.xvc.bak" << "main.xvc.bak";
  }
  void saveAsNaming() {
    QFETCH(QString, chosen);
    QFETCH(QString, written);
    const QString folder = Home() + "SaveAs/" + QTest::currentDataTag() + "/";
    QDir().mkpath(folder);
    CLarkspurView view;
    view.setPlainText(QStringLiteral("dim a\nend if"));
    QCOMPARE(view.SaveAs(folder + chosen), folder + written);
    QCOMPARE(QDir(folder).entryList(QDir::Files), QStringList{written});
    QCOMPARE(ReadFile(folder + written), Script("dim a\nend if"));
    QCOMPARE(view.Document().PathName(), folder + written);
    // Save As leaves the path that simulation runs alone until the next Save.
    QVERIFY(view.Document().CurrentPath().isEmpty());
    QVERIFY(view.Save());
    QCOMPARE(view.Document().CurrentPath(), folder + written);
  }

  // The new text goes to a file of its own that then takes the old one's place: whoever still
  // reads the old file reads it whole, never a file cut short halfway through a save.
  void saveReplacesTheFileOnlyWhenComplete() {
    const std::string before = Script("dim a\n");
    const QString path = WriteHomeFile("Replace/Replace.xvc", before);
    CLarkspurView view;
    QVERIFY(view.LoadFile(path));
    QFile reader(path);
    QVERIFY(reader.open(QIODevice::ReadOnly));
    view.moveCursor(QTextCursor::End);
    view.insertPlainText(QStringLiteral("dim b\n"));
    QVERIFY(view.Save());
    QCOMPARE(ReadFile(path), Script("dim a\ndim b\n"));
    QCOMPARE(reader.readAll().toStdString(), before);
    QCOMPARE(QDir(Home() + "Replace").entryList(QDir::Files), QStringList{"Replace.xvc"});
  }

  // A name that cannot be written is not taken: the document keeps its file and title.
  void failedSaveAsKeepsThePath() {
    const QString path = WriteHomeFile("KeepName.xvc", Script("dim a\n"));
    CLarkspurView view;
    QVERIFY(view.LoadFile(path));
    view.setWindowTitle(QStringLiteral("KeepName.xvc"));
    const QString taken = Home() + "TakenName.xvc";
    QVERIFY(QDir().mkpath(taken));
    QVERIFY(view.SaveAs(taken).isEmpty());
    QCOMPARE(view.Document().PathName(), path);
    QCOMPARE(view.windowTitle(), QStringLiteral("KeepName.xvc"));
    QVERIFY(view.Save());
    QCOMPARE(ReadFile(path), Script("dim a\n"));
  }

  void shiftEnterStartsANewLine() {
    CLarkspurView view;
    view.setPlainText(QStringLiteral("dim a"));
    view.moveCursor(QTextCursor::End);
    QTest::keyClick(&view, Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(&view, QStringLiteral("dim b"));
    QCOMPARE(view.document()->blockCount(), 2);
    const QString path = view.SaveAs(Home() + "ShiftEnter.xvc");
    QVERIFY(!path.isEmpty());
    QCOMPARE(ReadFile(path), Script("dim a\ndim b"));
    QCOMPARE(view.CompileText(), QByteArray::fromStdString(Script("dim a\ndim b")));
  }

  // A pasted text keeps the lines it came with, whatever breaks them, and they are saved and
  // compiled with CR LF like typed ones: nothing of the break stays inside a line, where GBK
  // would save a separator as "?" and the compiler would see one long line.
  void pastedLineBreaksBecomeLineEnds_data() {
    QTest::addColumn<QString>("lineBreak");
    QTest::newRow("CR LF") << QStringLiteral("\r\n");
    QTest::newRow("lone CR") << QStringLiteral("\r");
    QTest::newRow("lone LF") << QStringLiteral("\n");
    QTest::newRow("U+2028 line separator") << QString(QChar(0x2028));
    QTest::newRow("U+2029 paragraph separator") << QString(QChar(0x2029));
    QTest::newRow("U+0085 next line") << QString(QChar(0x0085));
    QTest::newRow("vertical tab") << QStringLiteral("\v");
    QTest::newRow("form feed") << QStringLiteral("\f");
    QTest::newRow("CR LF then a lone CR") << QStringLiteral("\r\n\r");
  }
  void pastedLineBreaksBecomeLineEnds() {
    QFETCH(QString, lineBreak);
    const bool blankLine = lineBreak.size() == 3;  // two breaks: an empty line between
    const QString folder = Home() + "Paste/" + QTest::currentDataTag() + "/";
    QDir().mkpath(folder);
    CLarkspurView view;
    view.setPlainText(QStringLiteral("dim a"));
    view.moveCursor(QTextCursor::End);
    QApplication::clipboard()->setText(lineBreak + QStringLiteral("dim b") + lineBreak + QStringLiteral("a = \"中文\""));
    view.paste();
    QCOMPARE(view.document()->blockCount(), blankLine ? 5 : 3);
    const std::string expected = blankLine ? Script("dim a\n\ndim b\n\na = \"中文\"") : Script("dim a\ndim b\na = \"中文\"");
    QCOMPARE(ReadFile(view.SaveAs(folder + "Pasted.xvc")), expected);
    QCOMPARE(view.CompileText().toStdString(), expected);
  }

  // Bytes that are not GBK stay as they were when another line is edited, and reach the
  // compiler as they are.
  void bytesOutsideGbkSurviveAnEditElsewhere_data() {
    QTest::addColumn<QByteArray>("odd");
    QTest::newRow("0xFF") << QByteArray("\xff");
    QTest::newRow("lead byte, trail 0x7F") << QByteArray("\x81\x7f");
    QTest::newRow("four-byte GB18030") << QByteArray("\x81\x30\x81\x30");
    QTest::newRow("lead byte before a quote") << QByteArray("\xb0");
    QTest::newRow("between Chinese") << QByteArray("\xd6\xd0\xfe\xce\xc4");
    QTest::newRow("0x80") << QByteArray("\x80");
    // GBK that only looks odd: these stay what they are and must not be taken for kept bytes.
    QTest::newRow("GBK character, then 0x80") << QByteArray("\xef\x9e\x80");
  }
  void bytesOutsideGbkSurviveAnEditElsewhere() {
    QFETCH(QByteArray, odd);
    const std::string tail = "x = \"" + odd.toStdString() + "\"\r\n" + Script("dim a\n");
    const QString path = WriteHomeFile("Odd.xvc", Script("' 注释\n") + tail);
    CLarkspurView view;
    QVERIFY(view.LoadFile(path));
    QTextCursor first(view.document()->firstBlock());
    first.movePosition(QTextCursor::EndOfBlock);
    first.insertText(QStringLiteral("!"));
    QVERIFY(view.Save());
    const std::string expected = Script("' 注释!\n") + tail;
    QCOMPARE(ReadFile(path), expected);
    QCOMPARE(view.CompileText().toStdString(), expected);
  }

  void caretText_data() {
    QTest::addColumn<int>("line");
    QTest::addColumn<int>("column");
    QTest::addColumn<QString>("text");
    QTest::newRow("start") << 0 << 0 << "行0000 000列";
    QTest::newRow("line 2 column 5") << 2 << 5 << "行0002 005列";
    QTest::newRow("after Chinese text") << 3 << 4 << "行0003 004列";
  }
  void caretText() {
    QFETCH(int, line);
    QFETCH(int, column);
    QFETCH(QString, text);
    CLarkspurView view;
    view.setPlainText(QStringLiteral("dim a\nfunction f()\n  a = a + 1\n' 中文注释\nend function"));
    QString shown;
    connect(&view, &CLarkspurView::caretTextChanged, this, [&](const QString& t) { shown = t; });
    QTextCursor caret(view.document()->findBlockByNumber(line));
    caret.movePosition(QTextCursor::Right, QTextCursor::MoveAnchor, column);
    view.setTextCursor(caret);
    QCOMPARE(view.CaretText(), text);
    if (line != 0 || column != 0) QCOMPARE(shown, text);
  }

  void gotoFunctionScrollsDefinitionToTop() {
    CLarkspurView view;
    view.resize(400, 200);
    view.show();
    QString text = QStringLiteral("x = helper(1)\n");
    for (int i = 0; i < 60; ++i) text += QStringLiteral("' filler\n");
    text += QStringLiteral("Function Helper(n)\nend function\n");
    for (int i = 0; i < 60; ++i) text += QStringLiteral("' filler\n");
    view.setPlainText(text);
    QVERIFY(view.GotoFunction(QStringLiteral("helper")));
    QCOMPARE(view.FirstVisibleLine(), 61);
    QVERIFY(!view.GotoFunction(QStringLiteral("missing")));
    QCOMPARE(view.FirstVisibleLine(), 61);
  }

  // A reported line on screen only moves the bar; one off screen comes to the top. The caret
  // never moves.
  void runLineScrollsOnlyWhenHidden() {
    CLarkspurView view;
    view.resize(400, 200);
    view.show();
    QString text;
    for (int i = 0; i < 100; ++i) text += QStringLiteral("a = %1\n").arg(i);
    view.setPlainText(text);
    QCOMPARE(view.RunLine(), -1);
    view.ShowRunLine(2);
    QCOMPARE(view.RunLine(), 2);
    QCOMPARE(view.FirstVisibleLine(), 0);
    view.ShowRunLine(70);
    QCOMPARE(view.FirstVisibleLine(), 70);
    view.ShowRunLine(71);
    QCOMPARE(view.FirstVisibleLine(), 70);
    QCOMPARE(view.textCursor().position(), 0);
  }
};

// ================================================================== the frame

class FrameTests : public QObject {
  Q_OBJECT

private:
  std::unique_ptr<StudioFrame> m_frame;

  QStringList MenuTitles() const {
    QStringList titles;
    for (QAction* action : m_frame->menuBar()->actions())
      if (action->isVisible()) titles << action->text();
    return titles;
  }
  QStringList VisibleItems(const char* menu) const {
    QStringList items;
    for (QAction* action : m_frame->TopMenu(QString::fromUtf8(menu))->actions())
      if (action->isVisible() && !action->isSeparator()) items << action->text();
    return items;
  }
  QString LastOutputLine() const {
    const QPlainTextEdit* text = m_frame->Output()->Text();
    return text->document()->lastBlock().text();
  }

private slots:
  // 运行测试 runs xvctest on the scenarios beside the script whose flow it is (not those of
  // another flow), shows what it printed, and the margin marks the lines the scenarios ran
  // and those they did not, in their colours; lines that cannot run have no mark.
  void runTestsMarksTheLinesThatRanInTheMargin() {
    const QString script = WriteHomeFile("flowtests/menu.xvc",
        "function voicemain()\r\n  dim ok, key\r\n  ok = playvox(\"voc\\menu.vox\", 1, 0, 1, out key, 1, \"\")\r\n"
        "  if key = \"1\" then\r\n    ok = msgbox(\"one\")\r\n  else\r\n    ok = msgbox(\"other\")\r\n  end if\r\n"
        "  ok = downline()\r\nend function\r\n");
    WriteHomeFile("flowtests/tests/menu.scenario",
                  "flow ../menu.xvc\nprompt voc\\menu.vox 2s\nscenario key 1\n  call\n  expect prompt voc\\menu.vox\n"
                  "  press 1\n  expect msgbox one\n  expect hangup\n");
    WriteHomeFile("flowtests/tests/other.scenario", "flow ../other.xvc\nscenario never\n  call\n");
    QCOMPARE(FlowTestRun::ScenariosFor(script), QStringList{Home() + "flowtests/tests/menu.scenario"});
    CLarkspurView* view = m_frame->OpenOrActivate(script);
    QVERIFY(view);
    QSignalSpy finished(m_frame.get(), &StudioFrame::testsFinished);
    m_frame->CommandAction(StudioFrame::RunFlowTests)->trigger();
    QVERIFY(finished.wait(60000));
    QCOMPARE(finished.first().first().toInt(), 0);
    const QString output = m_frame->Output()->Text()->toPlainText();
    QVERIFY2(output.contains("PASS " + Home() + "flowtests/tests/menu.scenario: key 1"), qPrintable(output));
    QVERIFY2(output.contains("coverage: "), qPrintable(output));
    QVERIFY2(output.endsWith(QString::fromUtf8("测试全部通过。")), qPrintable(output));
    const QMap<int, bool>& coverage = view->Coverage();
    QCOMPARE(coverage.value(2, false), true);   // the menu
    QCOMPARE(coverage.value(4, false), true);   // key 1's branch
    QCOMPARE(coverage.value(6, true), false);   // the other branch
    QVERIFY(!coverage.contains(0) || coverage.value(0));

    view->Margin().repaint();
    const QImage picture = view->Margin().grab().toImage();
    auto markOf = [&](int line) {
      for (const auto& [number, top] : view->VisibleLineTops())
        if (number == line) return picture.pixelColor(1, top + 2);
      return QColor();
    };
    QCOMPARE(markOf(4), BreakpointMargin::CoveredColour());
    QCOMPARE(markOf(6), BreakpointMargin::UncoveredColour());
    QVERIFY(markOf(9) != BreakpointMargin::CoveredColour() && markOf(9) != BreakpointMargin::UncoveredColour());
  }
  // A script with no scenario beside it says so and runs nothing.
  void runTestsWithoutScenariosSaysSo() {
    const QString script = WriteHomeFile("flowtests/alone/alone.xvc", "function voicemain()\r\nend function\r\n");
    QVERIFY(m_frame->OpenOrActivate(script));
    QVERIFY(!m_frame->RunTests());
    QVERIFY(LastOutputLine().contains(QString::fromUtf8("没有以它为流程的测试场景文件")));
  }
  void init() {
    m_frame = std::make_unique<StudioFrame>();
    m_frame->resize(900, 700);
    m_frame->show();
    QVERIFY(m_frame->DebugLinkStarted());
  }
  void cleanup() {
    for (CLarkspurView* view : m_frame->Views()) view->document()->setModified(false);
    m_frame.reset();
  }

  void menusFollowDocuments() {
    QCOMPARE(m_frame->windowTitle(), QStringLiteral("语音脚本集成开发环境"));
    QCOMPARE(MenuTitles(), (QStringList{"文件(&F)", "查看(&V)", "帮助(&H)"}));
    QCOMPARE(VisibleItems("文件(&F)"),
             (QStringList{"新建(&N)", "打开(&O)...", "打印设置(&R)...", "最近文件", "退出(&X)"}));
    m_frame->CommandAction(StudioFrame::FileNew)->trigger();
    QCOMPARE(m_frame->Views().size(), 1);
    QCOMPARE(m_frame->ActiveView()->windowTitle(), QStringLiteral("Larkspur1"));
    QCOMPARE(MenuTitles(), (QStringList{"文件(&F)", "编辑(&E)", "查看(&V)", "控制", "窗口(&W)", "帮助(&H)"}));
    QCOMPARE(VisibleItems("控制"), (QStringList{"编译脚本", "模拟运行", "运行测试", "查看变量"}));
    QCOMPARE(m_frame->CommandAction(StudioFrame::CompileScript)->isEnabled(), true);
    QCOMPARE(m_frame->CommandAction(StudioFrame::ViewVariables)->isEnabled(), true);
    QCOMPARE(m_frame->CommandAction(StudioFrame::EditPasteSpecial)->isEnabled(), true);
    QCOMPARE(m_frame->CaretPane()->text(), QStringLiteral("行0000 000列"));
    m_frame->Area()->closeAllSubWindows();
    QTRY_COMPARE(MenuTitles(), (QStringList{"文件(&F)", "查看(&V)", "帮助(&H)"}));
    QVERIFY(m_frame->CaretPane()->text().isEmpty());
  }

  // Paste special offers the clipboard's forms as plain text: its text, the markup of its HTML
  // and the paths of its files; the chosen one goes in at the caret as it stands.
  void pasteSpecialOffersEveryForm() {
    auto* data = new QMimeData;
    data->setText(QStringLiteral("plain"));
    data->setHtml(QStringLiteral("<b>bold</b>"));
    data->setUrls({QUrl::fromLocalFile(QStringLiteral("/ivr/a.xvc")), QUrl::fromLocalFile(QStringLiteral("/ivr/b.xvc"))});
    QGuiApplication::clipboard()->setMimeData(data);
    QStringList texts;
    QCOMPARE(StudioFrame::PasteForms(QGuiApplication::clipboard()->mimeData(), &texts),
             (QStringList{"无格式文本", "HTML 源文本", "文件路径"}));
    QCOMPARE(texts, (QStringList{"plain", "<b>bold</b>", "/ivr/a.xvc\n/ivr/b.xvc"}));
    QVERIFY(!m_frame->PasteAs(QStringLiteral("无格式文本")));  // no editor yet
    CLarkspurView* view = m_frame->NewDocument();
    view->setPlainText(QStringLiteral("x = "));
    view->moveCursor(QTextCursor::End);
    QVERIFY(m_frame->PasteAs(QStringLiteral("HTML 源文本")));
    QCOMPARE(view->toPlainText(), QStringLiteral("x = <b>bold</b>"));
    QVERIFY(!m_frame->PasteAs(QStringLiteral("图片")));
    QGuiApplication::clipboard()->clear();
    QVERIFY(StudioFrame::PasteForms(QGuiApplication::clipboard()->mimeData(), nullptr).isEmpty());
  }

  // Paste special puts its text in with the editor's line ends, as a plain paste does.
  void pasteSpecialTurnsLineBreaksIntoLineEnds() {
    QGuiApplication::clipboard()->setText(QStringLiteral("dim a") + QChar(0x2028) + QStringLiteral("dim b\vdim c"));
    CLarkspurView* view = m_frame->NewDocument();
    QVERIFY(m_frame->PasteAs(QStringLiteral("无格式文本")));
    QCOMPARE(view->document()->blockCount(), 3);
    QCOMPARE(view->CompileText().toStdString(), Script("dim a\ndim b\ndim c"));
    QGuiApplication::clipboard()->clear();
  }

  void statusPaneShowsCaret() {
    CLarkspurView* view = m_frame->NewDocument();
    view->setPlainText(QStringLiteral("dim a\nend if"));
    QTextCursor caret(view->document()->findBlockByNumber(1));
    caret.movePosition(QTextCursor::Right, QTextCursor::MoveAnchor, 3);
    view->setTextCursor(caret);
    QCOMPARE(m_frame->CaretPane()->text(), QStringLiteral("行0001 003列"));
  }

  // Two clicks on the same line of the margin: one set, one clear, each naming the
  // lower-cased path and the 0-based line.
  void marginClicksSendSetThenClear() {
    const QString path = WriteHomeFile("Margin.xvc", Script("dim a\nfunction voicemain()\n  a = 1\nend function\n"));
    CLarkspurView* view = m_frame->OpenOrActivate(path);
    QVERIFY(view);
    QVERIFY(QTest::qWaitForWindowExposed(m_frame.get()));
    g_service->Drain();
    int top = -1;
    for (const auto& [line, y] : view->VisibleLineTops())
      if (line == 2) top = y;
    QVERIFY(top >= 0);
    QTest::mouseClick(&view->Margin(), Qt::LeftButton, {}, QPoint(10, top + 4));
    QCOMPARE(view->Breakpoints(), QList<int>{2});
    QCOMPARE(view->textCursor().blockNumber(), 2);
    const auto set = g_service->Receive();
    QCOMPARE(int(set.size()), 6 + 254);
    QCOMPARE(int(set[5]), 30);
    QCOMPARE(TextAt(set, 6, 250), Lowered(path).toStdString());
    QCOMPARE(Int32At(set, 256), 2);

    QTest::mouseClick(&view->Margin(), Qt::LeftButton, {}, QPoint(10, top + 4));
    QVERIFY(view->Breakpoints().isEmpty());
    const auto clear = g_service->Receive();
    QCOMPARE(int(clear.size()), 6 + 254);
    QCOMPARE(int(clear[5]), 40);
    QCOMPARE(Int32At(clear, 6), 2);
    QCOMPARE(TextAt(clear, 10, 250), Lowered(path).toStdString());
    QVERIFY(g_service->Receive(0).empty());
  }

  void compileListsFilesFunctionsAndVariables() {
    WriteHomeFile("lib.xvc", Script("' 公共函数\nfunction helper(n)\n  dim x\n  x = n + 1\nend function\n"));
    const QString main = WriteHomeFile(
        "Main.xvc", Script("' 主流程\n#include \"lib.xvc\"\ndim total\n\nfunction voicemain()\n  dim key, ok\n"
                           "  total = total + 1\n  ok = helper(1)\nend function\n"));
    m_frame->OpenOrActivate(main);
    m_frame->Output()->AppendLine(QStringLiteral("left over"));
    QCOMPARE(m_frame->Compile(), 0);
    QPlainTextEdit* output = m_frame->Output()->Text();
    QCOMPARE(output->document()->firstBlock().text(), QStringLiteral("开始编译..."));
    QCOMPARE(LastOutputLine(), QStringLiteral("编译完毕 Error:0个"));
    QCOMPARE(m_frame->Output()->CurrentPage(), static_cast<QWidget*>(output));

    QTreeWidget* tree = m_frame->Tree();
    QCOMPARE(tree->topLevelItemCount(), 2);
    QCOMPARE(tree->topLevelItem(0)->text(0), QString::fromUtf8(Lowered(main)));
    QCOMPARE(tree->topLevelItem(1)->text(0), QString::fromUtf8(Lowered(Home() + "lib.xvc")));
    QTreeWidgetItem* voicemain = tree->topLevelItem(0)->child(0);
    QCOMPARE(tree->topLevelItem(0)->childCount(), 1);
    QCOMPARE(voicemain->text(0), QStringLiteral("voicemain"));
    QStringList variables;
    for (int i = 0; i < voicemain->childCount(); ++i) variables << voicemain->child(i)->text(0);
    QVERIFY2(variables.contains("key") && variables.contains("ok"), qPrintable(variables.join(',')));
    QCOMPARE(tree->topLevelItem(1)->child(0)->text(0), QStringLiteral("helper"));
    QVERIFY(!tree->topLevelItem(0)->icon(0).isNull());

    // A click on a function of a file that is not open opens it (the lower-cased name is
    // found again on disk) and brings the definition to the top.
    m_frame->Tree()->Activate(tree->topLevelItem(1)->child(0));
    CLarkspurView* lib = m_frame->ActiveView();
    QCOMPARE(lib->Document().PathName(), Home() + "lib.xvc");
    QCOMPARE(m_frame->Views().size(), 2);
    // Clicking the main file activates its open editor instead of opening another.
    m_frame->Tree()->Activate(tree->topLevelItem(0));
    QCOMPARE(m_frame->ActiveView()->Document().PathName(), main);
    QCOMPARE(m_frame->Views().size(), 2);
    m_frame->Tree()->Activate(voicemain->child(0));  // a variable: nothing happens
    QCOMPARE(m_frame->ActiveView()->Document().PathName(), main);
    // A function of a file that is open but not active activates that editor.
    m_frame->Tree()->Activate(tree->topLevelItem(1)->child(0));
    QCOMPARE(m_frame->ActiveView(), lib);
    QCOMPARE(m_frame->Views().size(), 2);
  }

  // A warning is a line of the output pane like an error, and the closing line counts it; a
  // compile with warnings alone has no errors, so it does not stop a simulation.
  void compileWarningsReachTheOutputPane() {
    const QString main = WriteHomeFile(
        "Warned.xvc", Script("function voicemain()\n  dim a\n  a = 1\n  ghost = 2\n  for a = 1 to lim\n  next\n"
                             "end function\n"));
    m_frame->OpenOrActivate(main);
    QCOMPARE(m_frame->Compile(), 0);
    QStringList lines;
    for (QTextBlock block = m_frame->Output()->Text()->document()->firstBlock(); block.isValid(); block = block.next())
      if (block.text().startsWith(QStringLiteral("警告:"))) lines << block.text();
    QCOMPARE(lines, (QStringList{QStringLiteral("警告:函数voicemain在行2变量ghost未定义"),
                                 QStringLiteral("警告:函数voicemain在行3变量lim未定义")}));
    QCOMPARE(LastOutputLine(), QStringLiteral("编译完毕 Error:0个 Warning:2个"));
  }

  // A file with LF line ends compiles line by line like any other, and keeps its LF on save.
  void lfFileCompilesAndKeepsItsLineEnds() {
    const QString path = WriteHomeFile("Unix.xvc", "function voicemain()\n  dim a\n  a = 1\nend function\n");
    CLarkspurView* view = m_frame->OpenOrActivate(path);
    QCOMPARE(m_frame->Compile(), 0);
    QCOMPARE(m_frame->Tree()->topLevelItem(0)->child(0)->text(0), QStringLiteral("voicemain"));
    view->moveCursor(QTextCursor::End);
    view->insertPlainText(QStringLiteral("' end"));
    QVERIFY(view->Save());
    QCOMPARE(ReadFile(path), std::string("function voicemain()\n  dim a\n  a = 1\nend function\n' end"));
  }

  void compileErrorStopsSimulate() {
    const QString profile = QString::fromStdString(Simulation::ProfilePath());
    xvc::WriteProfileString(profile.toStdString(), "启动文件", "文件", "untouched");
    const QString bad = WriteHomeFile("Bad.xvc", Script("function voicemain()\n  ok = nosuch + 1\nend function\n"));
    m_frame->OpenOrActivate(bad);
    QVERIFY(!m_frame->Simulate());
    QVERIFY(m_frame->Simulator().Started().isEmpty());
    QVERIFY(LastOutputLine().startsWith(QStringLiteral("编译完毕 Error:")));
    QVERIFY(LastOutputLine() != QStringLiteral("编译完毕 Error:0个"));
    QCOMPARE(xvc::ReadProfileString(profile.toStdString(), "启动文件", "文件", ""), std::string("untouched"));
    QCOMPARE(m_frame->Output()->CurrentPage(), static_cast<QWidget*>(m_frame->Output()->Text()));
  }

  // Without programs in the folder nothing starts, but the start-up file is written and the
  // debug page is prepared, and the engine is told to stop following.
  void simulateWritesStartScriptAndPreparesDebugPage() {
    m_frame->Simulator().SetProgramDirectory(QString::fromStdString(g_session->Path("NoPrograms")));
    const QString path = WriteHomeFile(
        "Sim.xvc", Script("function voicemain()\n  dim a\n  a = 1\nend function\nfunction downmain()\nend function\n"));
    m_frame->OpenOrActivate(path);
    DebugPane* pane = m_frame->Output()->Debug();
    pane->DebugButton()->click();
    QCOMPARE(pane->DebugButton()->text(), QStringLiteral("停止调试"));
    g_service->Drain();
    QVERIFY(m_frame->Simulate());
    QCOMPARE(xvc::ReadProfileString(Simulation::ProfilePath(), "启动文件", "文件", ""), path.toStdString());
    QCOMPARE(m_frame->Output()->CurrentPage(), static_cast<QWidget*>(pane));
    QCOMPARE(m_frame->Output()->Tabs()->currentIndex(), int(OutputPane::VariableDebug));
    QStringList functions;
    for (int i = 0; i < pane->FunctionList()->count(); ++i) functions << pane->FunctionList()->item(i)->text();
    QCOMPARE(functions, (QStringList{"所有", "downmain", "voicemain"}));
    QCOMPARE(pane->DebugButton()->text(), QStringLiteral("开始调试"));
    QVERIFY(!pane->Debugging());
    const auto stop = g_service->Receive();
    QCOMPARE(int(stop.size()), 6);
    QCOMPARE(int(stop[5]), 20);
  }

  // What runs is what the editor shows: a changed script is saved first when the user agrees,
  // and nothing runs when the user does not.
  void changedScriptIsSavedBeforeSimulating_data() {
    QTest::addColumn<bool>("save");
    QTest::newRow("save") << true;
    QTest::newRow("cancel") << false;
  }
  void changedScriptIsSavedBeforeSimulating() {
    QFETCH(bool, save);
    m_frame->Simulator().SetProgramDirectory(QString::fromStdString(g_session->Path("NoPrograms")));
    xvc::WriteProfileString(Simulation::ProfilePath(), "启动文件", "文件", "untouched");
    const std::string before = Script("function voicemain()\nend function\n");
    const QString path = WriteHomeFile("Changed.xvc", before);
    CLarkspurView* view = m_frame->OpenOrActivate(path);
    view->moveCursor(QTextCursor::End);
    view->insertPlainText(QStringLiteral("function downmain()\nend function\n"));
    ModalAnswer answer([save](QWidget* modal) { PressButton(modal, save ? QMessageBox::Save : QMessageBox::Cancel); });
    QCOMPARE(m_frame->Simulate(), save);
    QCOMPARE(answer.Kind(), QByteArray("QMessageBox"));
    QCOMPARE(answer.Title(), QStringLiteral("提示"));
    const std::string shown = Script("function voicemain()\nend function\nfunction downmain()\nend function\n");
    QCOMPARE(ReadFile(path), save ? shown : before);
    QCOMPARE(view->document()->isModified(), !save);
    QCOMPARE(xvc::ReadProfileString(Simulation::ProfilePath(), "启动文件", "文件", ""),
             save ? path.toStdString() : std::string("untouched"));
  }

  // A script without a file asks for a name; without one nothing runs.
  void newScriptAsksForANameBeforeSimulating_data() {
    QTest::addColumn<bool>("named");
    QTest::newRow("named") << true;
    QTest::newRow("cancelled") << false;
  }
  void newScriptAsksForANameBeforeSimulating() {
    QFETCH(bool, named);
    m_frame->Simulator().SetProgramDirectory(QString::fromStdString(g_session->Path("NoPrograms")));
    xvc::WriteProfileString(Simulation::ProfilePath(), "启动文件", "文件", "untouched");
    const QString folder = Home() + "Untitled/" + QTest::currentDataTag() + "/";
    QVERIFY(QDir().mkpath(folder));
    CLarkspurView* view = m_frame->NewDocument();
    view->setPlainText(QStringLiteral("function voicemain()\nend function"));
    ModalAnswer answer([&](QWidget* modal) {
      auto* dialog = qobject_cast<QFileDialog*>(modal);
      if (dialog == nullptr || !named) {
        modal->close();
        return;
      }
      // Typed, as a person does: selectFile leaves the name field alone while it has focus.
      dialog->setDirectory(folder);
      if (auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) name->setText(folder + "Named");
      static_cast<QDialog*>(dialog)->accept();
    });
    QCOMPARE(m_frame->Simulate(), named);
    QCOMPARE(answer.Kind(), QByteArray("QFileDialog"));
    QCOMPARE(answer.Title(), QStringLiteral("保存为语音脚本文件"));
    if (named) {
      QCOMPARE(view->Document().PathName(), folder + "Named.xvc");
      QCOMPARE(ReadFile(folder + "Named.xvc"), Script("function voicemain()\nend function"));
      QCOMPARE(xvc::ReadProfileString(Simulation::ProfilePath(), "启动文件", "文件", ""),
               (folder + "Named.xvc").toStdString());
    } else {
      QVERIFY(view->Document().PathName().isEmpty());
      QVERIFY(QDir(folder).entryList(QDir::Files).isEmpty());
      QCOMPARE(xvc::ReadProfileString(Simulation::ProfilePath(), "启动文件", "文件", ""), std::string("untouched"));
    }
  }

  // A start-up script that cannot be written is reported and nothing starts: the host would
  // run whatever the file named before.
  void unwritableStartFileIsReported() {
    m_frame->Simulator().SetProgramDirectory(QString::fromStdString(g_session->Path("NoPrograms")));
    const QString profile = QString::fromStdString(Simulation::ProfilePath());
    const std::string saved = g_session->Read("Home/CTI.ini");
    QVERIFY(QFile::remove(profile));
    QVERIFY(QDir().mkdir(profile));
    const QString path = WriteHomeFile("StartFile.xvc", Script("function voicemain()\nend function\n"));
    m_frame->OpenOrActivate(path);
    const bool simulated = m_frame->Simulate();
    QVERIFY(QDir().rmdir(profile));
    g_session->Write("Home/CTI.ini", saved);
    QVERIFY(!simulated);
    QVERIFY(m_frame->Simulator().Started().isEmpty());
    auto* warning = m_frame->findChild<QMessageBox*>("startFileWarning");
    QVERIFY(warning);
    QCOMPARE(warning->windowTitle(), QStringLiteral("提示"));
    QVERIFY(warning->text().contains(profile));
    QCOMPARE(m_frame->Output()->CurrentPage(), static_cast<QWidget*>(m_frame->Output()->Text()));
  }

  // Breakpoints set while no host ran reach the engine when debugging starts, each under the
  // lower-cased path of its file.
  void debuggingSendsTheEditorsBreakpoints() {
    const QString first = WriteHomeFile("BreakA.xvc", Script("dim a\nfunction voicemain()\n  a = 1\n  a = 2\nend function\n"));
    const QString second = WriteHomeFile("BreakB.xvc", Script("function helper()\nend function\n"));
    m_frame->OpenOrActivate(first)->ToggleBreakpoint(3);
    m_frame->ActiveView()->ToggleBreakpoint(2);
    m_frame->OpenOrActivate(second)->ToggleBreakpoint(0);
    m_frame->NewDocument()->ToggleBreakpoint(0);  // no file yet: nothing the engine could run
    g_service->Drain();
    DebugPane* pane = m_frame->Output()->Debug();
    pane->ChannelBox()->setCurrentText(QStringLiteral("2"));
    pane->DebugButton()->click();
    std::vector<std::pair<int, std::string>> sets;
    bool followed = false;
    for (auto datagram = g_service->Receive(2); !datagram.empty(); datagram = g_service->Receive(1)) {
      if (datagram[5] == 30) sets.emplace_back(Int32At(datagram, 256), TextAt(datagram, 6, 250));
      if (datagram[5] == 10) followed = Int32At(datagram, 6) == 2;
    }
    QVERIFY(followed);
    const std::vector<std::pair<int, std::string>> expected{
        {3, Lowered(first).toStdString()}, {2, Lowered(first).toStdString()}, {0, Lowered(second).toStdString()}};
    QCOMPARE(sets, expected);
  }

  void debugButtonFollowsChannel_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("trunk");
    QTest::newRow("3") << "3" << 3;
    QTest::newRow("empty") << "" << 0;
    QTest::newRow("abc") << "abc" << 0;
    QTest::newRow("7x") << "7x" << 7;
  }
  void debugButtonFollowsChannel() {
    QFETCH(QString, typed);
    QFETCH(int, trunk);
    DebugPane* pane = m_frame->Output()->Debug();
    g_service->Drain();
    pane->ChannelBox()->setCurrentText(typed);
    pane->DebugButton()->click();
    const auto begin = g_service->Receive();
    QCOMPARE(int(begin.size()), 10);
    QCOMPARE(int(begin[5]), 10);
    QCOMPARE(Int32At(begin, 6), trunk);
    pane->DebugButton()->click();
    const auto stop = g_service->Receive();
    QCOMPARE(int(stop[5]), 20);
    QCOMPARE(pane->DebugButton()->text(), QStringLiteral("开始调试"));
  }

  void outputKeepsLastLines() {
    OutputPane* output = m_frame->Output();
    for (int i = 0; i < OutputPane::kMaxLines + 5; ++i) output->AppendLine(QString::number(i));
    QCOMPARE(output->Text()->document()->blockCount(), OutputPane::kMaxLines);
    QCOMPARE(output->Text()->document()->firstBlock().text(), QStringLiteral("5"));
    QCOMPARE(LastOutputLine(), QString::number(OutputPane::kMaxLines + 4));
  }

  void tabsSwitchPages() {
    OutputPane* output = m_frame->Output();
    QStringList tabs;
    for (int i = 0; i < output->Tabs()->count(); ++i) tabs << output->Tabs()->tabText(i);
    QCOMPARE(tabs, (QStringList{"编译输出", "变量调试", "文件查找"}));
    output->Tabs()->setCurrentIndex(1);
    QCOMPARE(output->CurrentPage(), static_cast<QWidget*>(output->Debug()));
    output->Tabs()->setCurrentIndex(2);
    QCOMPARE(output->CurrentPage(), static_cast<QWidget*>(output->Debug()));
    output->Tabs()->setCurrentIndex(0);
    QCOMPARE(output->CurrentPage(), static_cast<QWidget*>(output->Text()));
    output->Tabs()->setCurrentIndex(2);
    QCOMPARE(output->CurrentPage(), static_cast<QWidget*>(output->Text()));

    std::unique_ptr<QMenu> menu(output->Tabs()->CreateContextMenu(output->Tabs()->tabRect(1).center()));
    QStringList entries;
    for (QAction* action : menu->actions()) entries << action->text();
    QCOMPARE(entries, (QStringList{"Insert Item", "Delete Item", "Rename"}));
    menu->actions()[0]->trigger();
    QCOMPARE(output->Tabs()->count(), 4);
    QCOMPARE(output->Tabs()->tabText(1), QStringLiteral("New SS_WHITERECT Item"));
    QVERIFY(output->Tabs()->DeleteItem(1));
    QCOMPARE(output->Tabs()->tabText(1), QStringLiteral("变量调试"));
  }

  void recentEntryOpensOnce() {
    const QString first = WriteHomeFile("RecentA.xvc", Script("dim a\n"));
    const QString second = WriteHomeFile("RecentB.xvc", Script("dim b\n"));
    m_frame->OpenOrActivate(first);
    m_frame->OpenOrActivate(second);
    QCOMPARE(m_frame->RecentFiles().mid(0, 2), (QStringList{second, first}));
    m_frame->Area()->closeAllSubWindows();
    QTRY_COMPARE(m_frame->Views().size(), 0);
    m_frame->OpenRecent(1);
    m_frame->OpenRecent(0);
    QCOMPARE(m_frame->Views().size(), 1);
    QCOMPARE(m_frame->ActiveView()->Document().PathName(), first);
    QCOMPARE(m_frame->ActiveView()->toPlainText(), QStringLiteral("dim a\n"));
    // Four at most, newest first, kept in the settings.
    for (int i = 0; i < 5; ++i) m_frame->OpenOrActivate(WriteHomeFile(QStringLiteral("R%1.xvc").arg(i), "x"));
    QCOMPARE(m_frame->RecentFiles().size(), StudioFrame::kRecentFiles);
    QCOMPARE(m_frame->RecentFiles().first(), Home() + "R4.xvc");
  }

  void commandLineAndDroppedFilesOpen() {
    const QString first = WriteHomeFile("Command Line.xvc", Script("dim a\n"));
    m_frame->OpenLater("\"" + first + "\"");
    QTRY_COMPARE(m_frame->Views().size(), 1);
    QCOMPARE(m_frame->ActiveView()->Document().PathName(), first);

    const QString second = WriteHomeFile("Dropped.xvc", Script("dim b\n"));
    QVERIFY(m_frame->acceptDrops());
    m_frame->OpenDropped({QUrl::fromLocalFile(second), QUrl::fromLocalFile(first)});
    QCOMPARE(m_frame->Views().size(), 2);
    QCOMPARE(m_frame->ActiveView()->Document().PathName(), first);
  }

  void findAndReplace() {
    CLarkspurView* view = m_frame->NewDocument();
    view->setPlainText(QStringLiteral("dim a\nDIM b\nx = 1"));
    FindDialog* finder = m_frame->Finder();
    m_frame->CommandAction(StudioFrame::EditReplace)->trigger();
    QVERIFY(finder->isVisible());
    QVERIFY(finder->ReplaceText()->isVisible());
    finder->FindText()->setText(QStringLiteral("dim"));
    QVERIFY(finder->FindNext());
    QCOMPARE(view->textCursor().blockNumber(), 0);
    QVERIFY(finder->FindNext());
    QCOMPARE(view->textCursor().blockNumber(), 1);
    QVERIFY(finder->FindNext());  // round again from the start
    QCOMPARE(view->textCursor().blockNumber(), 0);
    finder->MatchCase()->setChecked(true);
    finder->FindText()->setText(QStringLiteral("DIM"));
    QVERIFY(finder->FindNext());
    QCOMPARE(view->textCursor().blockNumber(), 1);
    finder->MatchCase()->setChecked(false);
    finder->FindText()->setText(QStringLiteral("dim"));
    finder->ReplaceText()->setText(QStringLiteral("dim"));
    finder->ReplaceText()->setText(QStringLiteral("let"));
    QCOMPARE(finder->ReplaceAll(), 2);
    QCOMPARE(view->toPlainText(), QStringLiteral("let a\nlet b\nx = 1"));
    view->undo();
    QCOMPARE(view->toPlainText(), QStringLiteral("dim a\nDIM b\nx = 1"));
    finder->FindText()->setText(QStringLiteral("missing"));
    QVERIFY(!finder->FindNext());
    finder->hide();
  }

  // A file that cannot be written is reported, and the text stays marked as changed.
  void failedSaveIsReported() {
    const QString path = WriteHomeFile("Locked/Locked.xvc", Script("dim a\n"));
    CLarkspurView* view = m_frame->OpenOrActivate(path);
    view->insertPlainText(QStringLiteral("' changed\n"));
    // A folder where the file was cannot be written, whoever the user is.
    QVERIFY(QFile::remove(path));
    QVERIFY(QDir().mkdir(path));
    QVERIFY(!m_frame->SaveActive());
    QVERIFY(view->document()->isModified());
    QVERIFY(m_frame->findChild<QMessageBox*>("notSavedWarning"));
    QVERIFY(QFileInfo(path).isDir());
  }

  void aboutBox() {
    m_frame->CommandAction(StudioFrame::AppAbout)->trigger();
    auto* box = m_frame->findChild<AboutBox*>("aboutBox");
    QVERIFY(box);
    QCOMPARE(box->windowTitle(), QStringLiteral("关于 Larkspur"));
    QCOMPARE(box->findChild<QLabel*>("aboutVersion")->text(), QStringLiteral("Fenwick CTI Studio 1.0 版"));
    QCOMPARE(box->Link()->text(), QStringLiteral("查看Orrery网站"));
    QVERIFY(!box->Link()->isEnabled());  // no address configured
    box->close();
  }

  void relativePathThatIsNotOpenDoesNothing() {
    QVERIFY(m_frame->OpenOrActivate(QStringLiteral("relative.xvc")) == nullptr);
    QVERIFY(m_frame->Views().isEmpty());
  }

  void fileTypeIsRegisteredForTheUser() {
    QVERIFY(RegisterScriptFileType(QStringLiteral("/opt/lark spur/Larkspur")));
    const QString data = QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME"));
    const std::string mime = ReadFile(data + "/mime/packages/larkspur-xvc.xml");
    QVERIFY(mime.find("<glob pattern=\"*.xvc\"/>") != std::string::npos);
    const std::string entry = ReadFile(data + "/applications/larkspur.desktop");
    QVERIFY(entry.find("Exec=\"/opt/lark spur/Larkspur\" %f\n") != std::string::npos);
    QVERIFY(entry.find("MimeType=text/x-xvc-script;") != std::string::npos);
  }
};

// ================================================================== reports from the engine

class DebugReportTests : public QObject {
  Q_OBJECT

private:
  std::unique_ptr<StudioFrame> m_frame;

  static QString Cell(QTableWidget* list, int row, int column) {
    return list && row < list->rowCount() && list->item(row, column) ? list->item(row, column)->text() : QString();
  }

private slots:
  void init() {
    m_frame = std::make_unique<StudioFrame>();
    m_frame->resize(900, 700);
    m_frame->show();
    m_frame->Output()->Debug()->Rebuild({"所有", "voicemain"});
  }
  void cleanup() { m_frame.reset(); }

  void integerAndFloatValuesShowOneRowEach() {
    DebugPane* pane = m_frame->Output()->Debug();
    UdpPeer engine;
    const dl::ValueEntry ints[] = {{"count", 7}, {"total", -3}};
    engine.SendTo(g_reportPort, dl::EncodeValues(dl::kIntValues, 4, "voicemain", ints));
    const dl::ValueEntry floats[] = {{"amount", 2}};
    engine.SendTo(g_reportPort, dl::EncodeValues(dl::kFloatValues, 4, "voicemain", floats));
    QTableWidget* integers = pane->List("voicemain", DebugPane::Integers);
    QTableWidget* allFloats = pane->List("所有", DebugPane::Floats);
    QTRY_COMPARE(allFloats->rowCount(), 1);
    QCOMPARE(integers->rowCount(), 2);
    QCOMPARE(Cell(integers, 0, 0), QStringLiteral("voicemain"));
    QCOMPARE(Cell(integers, 0, 1), QStringLiteral("count"));
    QCOMPARE(Cell(integers, 0, 2), QStringLiteral("7"));
    QCOMPARE(Cell(integers, 1, 2), QStringLiteral("-3"));
    QCOMPARE(Cell(allFloats, 0, 1), QStringLiteral("amount"));
    QCOMPARE(Cell(allFloats, 0, 2), QStringLiteral("2.000"));
    QCOMPARE(integers->horizontalHeaderItem(1)->text(), QStringLiteral("整型变量名"));
    QCOMPARE(integers->item(0, 0)->checkState(), Qt::Unchecked);

    // The same variable again: its row changes, no row is added.
    const dl::ValueEntry again[] = {{"count", 8}};
    engine.SendTo(g_reportPort, dl::EncodeValues(dl::kIntValues, 5, "voicemain", again));
    QTRY_COMPARE(Cell(integers, 0, 2), QStringLiteral("8"));
    QCOMPARE(integers->rowCount(), 2);
    QCOMPARE(pane->List("所有", DebugPane::Integers)->rowCount(), 2);
    QCOMPARE(Cell(pane->List("所有", DebugPane::Integers), 0, 2), QStringLiteral("8"));
  }

  // The engine sends each float twice: truncated (type 60) for any studio, then exact (type
  // 100). The exact value is shown, and the truncated one that follows on later passes does
  // not overwrite it, until following starts again (the next engine may send only type 60).
  void exactFloatsShowWithThreeDecimals() {
    DebugPane* pane = m_frame->Output()->Debug();
    UdpPeer engine;
    auto send = [&](dl::DatagramType type, std::initializer_list<std::pair<const char*, float>> values) {
      std::vector<dl::ValueEntry> entries;
      for (const auto& [name, value] : values)
        entries.push_back({name, type == dl::kExactFloatValues ? dl::FloatBits(value) : dl::TruncateToInt32(value)});
      engine.SendTo(g_reportPort, dl::EncodeValues(type, 4, "voicemain", entries));
    };
    QTableWidget* floats = pane->List("voicemain", DebugPane::Floats);
    send(dl::kFloatValues, {{"amount", 2.5f}, {"half", 0.5f}, {"down", -2.75f}});
    send(dl::kExactFloatValues, {{"amount", 2.5f}, {"half", 0.5f}, {"down", -2.75f}});
    QTRY_COMPARE(Cell(floats, 2, 2), QStringLiteral("-2.750"));
    QCOMPARE(floats->rowCount(), 3);
    QCOMPARE(Cell(floats, 0, 1), QStringLiteral("amount"));
    QCOMPARE(Cell(floats, 0, 2), QStringLiteral("2.500"));
    QCOMPARE(Cell(floats, 1, 2), QStringLiteral("0.500"));
    QCOMPARE(Cell(pane->List("所有", DebugPane::Floats), 0, 2), QStringLiteral("2.500"));

    // The next pass: its truncated report is passed over, its exact one shows.
    send(dl::kFloatValues, {{"amount", 3.25f}});
    send(dl::kExactFloatValues, {{"marker", 1.0f}});
    QTRY_COMPARE(floats->rowCount(), 4);
    QCOMPARE(Cell(floats, 0, 2), QStringLiteral("2.500"));
    QCOMPARE(Cell(floats, 3, 2), QStringLiteral("1.000"));

    // Following again: an engine that sends only truncated floats is shown as it reports.
    pane->DebugButton()->click();
    send(dl::kFloatValues, {{"amount", 3.25f}});
    QTRY_COMPARE(Cell(floats, 0, 2), QStringLiteral("3.000"));
    pane->DebugButton()->click();
    g_service->Drain();  // the follow and stop commands are nobody else's business
  }

  void stringValuesAndUnknownFunctions() {
    DebugPane* pane = m_frame->Output()->Debug();
    UdpPeer engine;
    const std::string pair = xvc::Utf8ToGbk("caller") + '\0' + xvc::Utf8ToGbk("张三") + '\0';
    engine.SendTo(g_reportPort, dl::EncodeTexts(3, "voicemain", 1,
                                                std::span(reinterpret_cast<const uint8_t*>(pair.data()), pair.size())));
    const dl::ValueEntry ints[] = {{"n", 1}};
    engine.SendTo(g_reportPort, dl::EncodeValues(dl::kIntValues, 4, "helper", ints));
    QTableWidget* allInts = pane->List("所有", DebugPane::Integers);
    QTRY_COMPARE(allInts->rowCount(), 1);
    QTableWidget* strings = pane->List("voicemain", DebugPane::Strings);
    QCOMPARE(strings->rowCount(), 1);
    QCOMPARE(Cell(strings, 0, 1), QStringLiteral("caller"));
    QCOMPARE(Cell(strings, 0, 2), QStringLiteral("张三"));
    QCOMPARE(Cell(allInts, 0, 0), QStringLiteral("helper"));
    QCOMPARE(pane->List("voicemain", DebugPane::Integers)->rowCount(), 0);
    QVERIFY(pane->List("helper", DebugPane::Integers) == nullptr);

    // Choosing a function shows its lists instead of those of "所有".
    pane->FunctionList()->setCurrentRow(1);
    QCOMPARE(pane->ShownFunction(), QStringLiteral("voicemain"));
    QVERIFY(!allInts->isVisibleTo(pane));
    QVERIFY(strings->isVisibleTo(pane));
  }

  // The engine names files in lower case; the file is found on disk and opened, and the line
  // is marked without moving the caret.
  void lineReportOpensAbsolutePathNotOpen() {
    QString text;
    for (int i = 0; i < 200; ++i) text += QStringLiteral("a = %1\n").arg(i);
    const QString path = WriteHomeFile("Reported.xvc", Script(text.toStdString()));
    UdpPeer engine;
    engine.SendTo(g_reportPort, dl::EncodePosition(60, Lowered(path).toStdString()));
    QTRY_COMPARE(m_frame->Views().size(), 1);
    CLarkspurView* view = m_frame->ActiveView();
    QCOMPARE(view->Document().PathName(), path);
    QCOMPARE(view->RunLine(), 60);
    QCOMPARE(view->FirstVisibleLine(), 60);
    QCOMPARE(view->textCursor().blockNumber(), 0);

    // The next report for the open file reuses its editor.
    engine.SendTo(g_reportPort, dl::EncodePosition(61, Lowered(path).toStdString()));
    QTRY_COMPARE(view->RunLine(), 61);
    QCOMPARE(m_frame->Views().size(), 1);
    QCOMPARE(view->FirstVisibleLine(), 60);

    // A relative path that is not open opens nothing.
    engine.SendTo(g_reportPort, dl::EncodePosition(1, "relative.xvc"));
    engine.SendTo(g_reportPort, dl::EncodePosition(62, Lowered(path).toStdString()));
    QTRY_COMPARE(view->RunLine(), 62);
    QCOMPARE(m_frame->Views().size(), 1);
  }

  // The editor the user works in stays in front while the followed channel runs elsewhere;
  // the run line brings its file forward only when it leaves the file in front.
  void lineReportsLeaveTheUsersEditorInFront() {
    QString text;
    for (int i = 0; i < 100; ++i) text += QStringLiteral("a = %1\n").arg(i);
    const QString run = WriteHomeFile("Front/Run.xvc", Script(text.toStdString()));
    const QString other = WriteHomeFile("Front/Other.xvc", Script(text.toStdString()));
    const QString closed = WriteHomeFile("Front/Closed.xvc", Script(text.toStdString()));
    CLarkspurView* runView = m_frame->OpenOrActivate(run);
    CLarkspurView* otherView = m_frame->OpenOrActivate(other);
    struct Step {
      const char* name;
      CLarkspurView* userActivates;  // before the report; null: the user does nothing
      QString reported;
      int line;
      QString inFront;
    };
    const Step steps[] = {
        {"run line in a file behind", nullptr, run, 10, other},
        {"the user looks at the run", runView, run, 11, run},
        {"the run leaves the file in front", nullptr, other, 12, other},
        {"the user goes back", runView, other, 13, run},
        {"a file not open opens behind", nullptr, closed, 14, run},
    };
    UdpPeer engine;
    for (const Step& step : steps) {
      if (step.userActivates) m_frame->Area()->setActiveSubWindow(qobject_cast<QMdiSubWindow*>(step.userActivates->parentWidget()));
      engine.SendTo(g_reportPort, dl::EncodePosition(step.line, Lowered(step.reported).toStdString()));
      auto reached = [&] {
        const QList<CLarkspurView*> views = m_frame->Views();
        return std::any_of(views.begin(), views.end(), [&](CLarkspurView* v) { return v->RunLine() == step.line; });
      };
      QTRY_VERIFY2(reached(), step.name);
      QVERIFY2(m_frame->ActiveView()->Document().PathName() == step.inFront, step.name);
    }
    QCOMPARE(m_frame->Views().size(), 3);
    QCOMPARE(otherView->RunLine(), 13);
    QCOMPARE(runView->RunLine(), 11);
  }
};


// ================================================================== across processes

// The studio's own simulate path starts the real host (offscreen, the simulated exchange as
// its card) and the virtual telephone; a call arrives, the studio follows channel 0, a
// breakpoint holds the call, the line and the variables arrive, and clearing the breakpoint
// lets the call run to its hang-up.
class EndToEndTests : public QObject {
  Q_OBJECT

private:
  std::unique_ptr<StudioFrame> m_frame;
  std::string m_savedIni;

  static QString Cell(QTableWidget* list, const QString& name) {
    for (int row = 0; list && row < list->rowCount(); ++row)
      if (list->item(row, 1)->text() == name) return list->item(row, 2)->text();
    return {};
  }

  // One trunk and one extension of the simulated exchange, every port free.
  static void WriteExchangeProfile(int controlPort) {
    g_session->Write("Home/CTI.ini",
                     "[板卡配置]\n驱动程序=SimExchange\n"
                     "[模拟交换机]\n外线数=1\n内线数=1\n控制端口=" + std::to_string(controlPort) + "\n"
                     "[CTI网络配置]\n服务器端口=" + std::to_string(xvc::test::FreeTcpPort()) +
                         "\n调试服务UDP端口=" + std::to_string(xvc::test::FreeUdpPort()) +
                         "\n调试客户端UDP端口=" + std::to_string(g_reportPort) + "\n"
                     "[声卡驱动]\n虚拟电话UDP端口=" + std::to_string(xvc::test::FreeUdpPort()) + "\n"
                     "[启动文件]\n文件=\n");
  }

  // A script whose idle flow loops on lines 1 + `skip` to 3 + `skip`.
  static std::string IdleScript(int skip) {
    std::string text = "function freemain()\n";
    for (int i = 0; i < skip; ++i) text += "  ' filler\n";
    return text + "  dim idle\nagain: idle = idle + 1\n  goto again\nend function\n"
                  "function voicemain()\nend function\n";
  }

  // Follows channel 0 until `reached`; a follow sent before the host listened is lost, so the
  // button is pressed again, as a person would.
  bool FollowChannel0(const std::function<bool()>& reached) {
    DebugPane* pane = m_frame->Output()->Debug();
    pane->ChannelBox()->setCurrentText(QStringLiteral("0"));
    for (int attempt = 0; attempt < 30 && !reached(); ++attempt) {
      if (pane->Debugging()) pane->DebugButton()->click();
      pane->DebugButton()->click();
      (void)QTest::qWaitFor(reached, 1000);
    }
    return reached();
  }

private slots:
  void init() { m_savedIni = g_session->Read("Home/CTI.ini"); }
  void cleanup() {
    if (m_frame) {
      for (qint64 pid : m_frame->Simulator().Started()) kill(pid_t(pid), SIGKILL);
      m_frame.reset();
    }
    g_session->Write("Home/CTI.ini", m_savedIni);
  }

  // A second studio ends at once without opening anything; the first goes on.
  void secondStudioEndsAtOnce() {
    const QString program = QString::fromUtf8(XVC_BIN_DIR) + "/Larkspur";
    QProcess first;
    first.start(program, {});
    QVERIFY(first.waitForStarted());
    // The first holds the lock once its window exists; until then a second start may win it.
    QTRY_VERIFY_WITH_TIMEOUT(QDir(QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR"))).entryList(QDir::Files).join(' ').contains("Larkspur"), 20000);
    QProcess second;
    second.start(program, {WriteHomeFile("Second.xvc", "dim a")});
    QVERIFY(second.waitForFinished(20000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(first.state(), QProcess::Running);
    first.kill();
    first.waitForFinished();
  }

  // Simulating another script replaces the host that the last simulation started: the first
  // host ends and the new one runs the new script.
  void simulatingAgainReplacesTheHost() {
    const int controlPort = xvc::test::FreeTcpPort();
    WriteExchangeProfile(controlPort);
    QTRY_VERIFY_WITH_TIMEOUT(!HostLockHeld(), 20000);
    const QString first = WriteHomeFile("Flow/First.xvc", Script(IdleScript(0)));
    const QString second = WriteHomeFile("Flow/Second.xvc", Script(IdleScript(12)));
    m_frame = std::make_unique<StudioFrame>();
    m_frame->resize(900, 700);
    m_frame->show();
    m_frame->OpenOrActivate(first);
    QVERIFY(m_frame->Simulate());
    const QList<qint64> firstPrograms = m_frame->Simulator().Started();
    QCOMPARE(firstPrograms.size(), 2);
    QTRY_VERIFY_WITH_TIMEOUT(HostLockHeld(), 20000);

    CLarkspurView* view = m_frame->OpenOrActivate(second);
    QVERIFY(m_frame->Simulate());
    QCOMPARE(m_frame->Simulator().Started().size(), 4);
    for (qint64 pid : firstPrograms) QVERIFY2(!ProcessRuns(pid), qPrintable(QString::number(pid)));
    const qint64 host = m_frame->Simulator().Started()[2];
    QVERIFY(FollowChannel0([view] { return view->RunLine() >= 13 && view->RunLine() <= 15; }));
    QVERIFY(ProcessRuns(host));
  }

  // A host that the studio did not start keeps the lock: the studio says so and starts
  // nothing, and that host goes on.
  void foreignHostIsReported() {
    WriteExchangeProfile(xvc::test::FreeTcpPort());
    // A host killed by an earlier test may still be ending; started beside it, this one would
    // end at once.
    QTRY_VERIFY_WITH_TIMEOUT(!HostLockHeld(), 20000);
    QProcess foreign;
    foreign.start(QString::fromUtf8(XVC_BIN_DIR) + "/Brannock", {QStringLiteral("--headless")});
    QVERIFY(foreign.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(HostLockHeld(), 20000);
    QCOMPARE(foreign.state(), QProcess::Running);
    m_frame = std::make_unique<StudioFrame>();
    m_frame->resize(900, 700);
    m_frame->show();
    m_frame->OpenOrActivate(WriteHomeFile("Flow/Foreign.xvc", Script(IdleScript(0))));
    const bool simulated = m_frame->Simulate();
    const bool stillRunning = foreign.state() == QProcess::Running;
    foreign.write("quit\n");
    if (!foreign.waitForFinished(10000)) foreign.kill();
    QVERIFY(!simulated);
    QVERIFY(m_frame->Simulator().Started().isEmpty());
    QVERIFY(stillRunning);
    auto* warning = m_frame->findChild<QMessageBox*>("foreignHostWarning");
    QVERIFY(warning);
    QCOMPARE(warning->windowTitle(), QStringLiteral("提示"));
    QVERIFY(!warning->text().isEmpty());
  }

  // A breakpoint set in the editor before the host runs holds the call once debugging starts.
  void breakpointSetBeforeTheHostHoldsACall() {
    const int controlPort = xvc::test::FreeTcpPort();
    WriteExchangeProfile(controlPort);
    QTRY_VERIFY_WITH_TIMEOUT(!HostLockHeld(), 20000);
    const QString path = WriteHomeFile("Flow/Early.xvc",
                                       Script("function freemain()\n"      // 0
                                              "  dim idle\n"                // 1
                                              "again: idle = idle + 1\n"    // 2
                                              "  goto again\n"              // 3
                                              "end function\n"              // 4
                                              "function voicemain()\n"      // 5
                                              "  dim ok\n"                  // 6
                                              "  ok = 1\n"                  // 7: the breakpoint
                                              "  ok = downline()\n"         // 8
                                              "end function\n"));
    m_frame = std::make_unique<StudioFrame>();
    m_frame->resize(900, 700);
    m_frame->show();
    CLarkspurView* view = m_frame->OpenOrActivate(path);
    view->ToggleBreakpoint(7);
    QVERIFY(m_frame->Simulate());
    QVERIFY(FollowChannel0([view] { return view->RunLine() >= 1 && view->RunLine() <= 3; }));
    xvc::test::LineClient exchange(controlPort);
    QVERIFY(exchange.Connected());
    QCOMPARE(exchange.Ask("call 0 13800000000 95500"), std::string("ok"));
    QTRY_COMPARE_WITH_TIMEOUT(view->RunLine(), 7, 30000);
    // Held: a call that ran on would have hung up on the next line.
    QTest::qWait(500);
    QVERIFY(exchange.Ask("trunkstate 0").rfind("ok talking", 0) == 0);
    QCOMPARE(view->RunLine(), 7);
  }

  void breakpointHoldsACallUntilCleared() {
    const int controlPort = xvc::test::FreeTcpPort();
    const int hostPort = xvc::test::FreeUdpPort();
    g_session->Write("Home/CTI.ini",
                     "[板卡配置]\n驱动程序=SimExchange\n"
                     "[模拟交换机]\n外线数=1\n内线数=1\n控制端口=" + std::to_string(controlPort) + "\n"
                     "[CTI网络配置]\n服务器端口=" + std::to_string(xvc::test::FreeTcpPort()) +
                         "\n调试服务UDP端口=" + std::to_string(hostPort) +
                         "\n调试客户端UDP端口=" + std::to_string(g_reportPort) + "\n"
                     "[声卡驱动]\n虚拟电话UDP端口=" + std::to_string(xvc::test::FreeUdpPort()) + "\n"
                     "[启动文件]\n文件=\n");
    const QString path = WriteHomeFile(
        "Flow/E2E.xvc",
        Script("function voicemain()\n"                 // 0
               "  dim count, ok, amount, name\n"        // 1
               "  count = 7\n"                          // 2
               "  amount = 2.5\n"                       // 3
               "  name = \"张三\"\n"                    // 4
               "  count = count + 1\n"                  // 5: the breakpoint
               "  ok = downline()\n"                    // 6
               "end function\n"                         // 7
               "function freemain()\n"                  // 8
               "  dim idle\n"                           // 9
               "again: idle = idle + 1\n"               // 10
               "  goto again\n"                         // 11
               "end function\n"));
    m_frame = std::make_unique<StudioFrame>();
    m_frame->resize(900, 700);
    m_frame->show();
    CLarkspurView* view = m_frame->OpenOrActivate(path);
    QVERIFY(m_frame->Simulate());
    QVERIFY(!m_frame->Simulator().Started().isEmpty());
    QCOMPARE(xvc::ReadProfileString(Simulation::ProfilePath(), "启动文件", "文件", ""), path.toStdString());

    // Follow channel 0 once the host is up: its idle flow then reports its lines. A follow
    // sent before the host listened is lost, so the button is pressed again, as a person would.
    xvc::test::LineClient exchange(controlPort);
    QVERIFY(exchange.Connected());
    DebugPane* pane = m_frame->Output()->Debug();
    pane->ChannelBox()->setCurrentText(QStringLiteral("0"));
    auto following = [view] { return view->RunLine() >= 9 && view->RunLine() <= 11; };
    for (int attempt = 0; attempt < 30 && !following(); ++attempt) {
      if (pane->Debugging()) pane->DebugButton()->click();
      pane->DebugButton()->click();
      (void)QTest::qWaitFor(following, 1000);  // an unanswered follow is sent again
    }
    QVERIFY(following());

    view->ToggleBreakpoint(5);
    QCOMPARE(exchange.Ask("call 0 13800000000 95500"), std::string("ok"));

    QTRY_COMPARE_WITH_TIMEOUT(view->RunLine(), 5, 30000);
    QTableWidget* integers = pane->List(QStringLiteral("voicemain"), DebugPane::Integers);
    QTRY_COMPARE_WITH_TIMEOUT(Cell(integers, "count"), QStringLiteral("7"), 30000);
    // The host sends floats exact beside the truncated report: 2.5, not 2.
    QTRY_COMPARE_WITH_TIMEOUT(Cell(pane->List("voicemain", DebugPane::Floats), "amount"), QStringLiteral("2.500"), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(Cell(pane->List("voicemain", DebugPane::Strings), "name"), QStringLiteral("张三"), 30000);
    QCOMPARE(m_frame->Views().size(), 1);
    // Held: the call is still up and the line stays.
    QVERIFY(exchange.Ask("trunkstate 0").rfind("ok talking", 0) == 0);
    QCOMPARE(view->RunLine(), 5);

    view->ToggleBreakpoint(5);
    QTRY_VERIFY_WITH_TIMEOUT(exchange.Ask("trunkstate 0").rfind("ok idle", 0) == 0, 30000);
  }
};

// ================================================================== a link that cannot open

// Run alone in its own process (the link, once open, stays open for the process): with the
// report port and every port above it taken, the frame warns once and works without the link.
class LinkFailureTests : public QObject {
  Q_OBJECT

private slots:
  void warnsWhenTheReportPortCannotOpen() {
    const int taken = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(65535);
    if (bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(taken);
      QSKIP("port 65535 is in use elsewhere");
    }
    const std::string saved = g_session->Read("Home/CTI.ini");
    g_session->Write("Home/CTI.ini", "[CTI网络配置]\n调试服务UDP端口=" + std::to_string(g_service->Port()) +
                                         "\n调试客户端UDP端口=65535\n");
    StudioFrame frame;
    g_session->Write("Home/CTI.ini", saved);
    close(taken);
    QVERIFY(!frame.DebugLinkStarted());
    auto* warning = frame.findChild<QMessageBox*>("linkWarning");
    QVERIFY(warning);
    QCOMPARE(warning->text(), QStringLiteral("初始化开发环境客户端调试端口失败"));
    QCOMPARE(warning->windowTitle(), QStringLiteral("提示"));
    QCOMPARE(warning->icon(), QMessageBox::Warning);
    // Commands still go out; nothing listens for their answers.
    CLarkspurView* view = frame.NewDocument();
    view->ToggleBreakpoint(0);
    QCOMPARE(view->Breakpoints(), QList<int>{0});
  }
};

// ================================================================== the session

int main(int argc, char** argv) {
  xvc::test::TempDir session;
  g_session = &session;
  const std::string runtime = session.Path("runtime");
  mkdir(runtime.c_str(), 0700);
  xvc::test::ScopedEnv runtimeDir("XDG_RUNTIME_DIR", runtime.c_str());
  xvc::test::ScopedEnv config("XDG_CONFIG_HOME", session.Path("config").c_str());
  xvc::test::ScopedEnv data("XDG_DATA_HOME", session.Path("data").c_str());
  xvc::test::ScopedEnv home("XVC_HOME", session.Path("Home/").c_str());
  xvc::test::ScopedEnv platform("QT_QPA_PLATFORM", "offscreen");
  UdpPeer service;
  g_service = &service;
  g_reportPort = xvc::test::FreeUdpPort();
  session.Write("Home/CTI.ini", "[CTI网络配置]\n调试服务UDP端口=" + std::to_string(service.Port()) +
                                    "\n调试客户端UDP端口=" + std::to_string(g_reportPort) + "\n");

  QApplication app(argc, argv);
  QApplication::setOrganizationName(QStringLiteral("LarkspurTests"));
  QApplication::setApplicationName(QStringLiteral("Larkspur"));
  QStringList args = QApplication::arguments();
  const QString only = args.size() > 1 && !args[1].startsWith(u'-') ? args.takeAt(1) : QString();
  HighlighterTests highlighter;
  EditorTests editor;
  FrameTests frame;
  DebugReportTests reports;
  EndToEndTests endToEnd;
  LinkFailureTests linkFailure;
  int failures = 0;
  bool ran = false;
  for (QObject* tests : std::initializer_list<QObject*>{&highlighter, &editor, &frame, &reports, &endToEnd}) {
    if (only.isEmpty() || only == tests->metaObject()->className()) {
      failures += QTest::qExec(tests, args);
      ran = true;
    }
  }
  // Only alone: every other class opens the link on the session's free port first.
  if (only == linkFailure.metaObject()->className()) {
    failures += QTest::qExec(&linkFailure, args);
    ran = true;
  }
  // A class name that matches none is a mistake, not a pass.
  if (!ran) std::fprintf(stderr, "No test class is named \"%s\".\n", qPrintable(only));
  return failures == 0 && ran ? 0 : 1;
}

#include "studio_tests.moc"
