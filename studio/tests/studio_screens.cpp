// Pictures of the studio at work, for people to look at: the real frame compiles a small
// script, simulates it with the real host on the simulated exchange, follows channel 0, holds
// a call on a breakpoint and saves two pictures — the editor with its colouring, breakpoint
// and run line, and the debug page with the reported variables.
//
//   studio_screens OUTPUT_DIR      (run by scripts/screenshot-studio.sh under xvfb-run)
//
// XVC_HOME must hold a CTI.ini that chooses the simulated exchange and names its control port.
#include <signal.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QListWidget>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <cstdio>

#include "line_client.h"
#include "platform/app_dir.h"
#include "platform/profile.h"
#include "studio/debug_pane.h"
#include "studio/output_pane.h"
#include "studio/script_view.h"
#include "studio/simulation.h"
#include "studio/studio_frame.h"
#include "studio_test_env.h"

namespace {

const char* kMain =
    "' 演示: 来电后读出余额\n"
    "#include \"lib.xvc\"\n"
    "dim calls\n"
    "\n"
    "function voicemain()\n"
    "  dim balance, ok, caller, rate\n"
    "  calls = calls + 1\n"
    "  caller = \"13800000000\"\n"
    "  rate = 0.5\n"
    "  balance = 128 * calls\n"
    "  if balance > 100 then\n"
    "    ok = addup(calls)\n"
    "  end if\n"
    "  ok = downline()\n"
    "end function\n"
    "\n"
    "function freemain()\n"
    "  dim idle\n"
    "again: idle = idle + 1 ' 空闲时循环\n"
    "  goto again\n"
    "end function\n";

const char* kLib =
    "' 公共函数\n"
    "function addup(n)\n"
    "  dim amount\n"
    "  amount = 128 * n\n"
    "end function\n";

constexpr int kBreakLine = 10;

bool Save(QWidget& widget, const QString& path) {
  const bool saved = widget.grab().save(path);
  std::printf("%s %s\n", saved ? "saved" : "could not save", qPrintable(path));
  return saved;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: studio_screens OUTPUT_DIR\n");
    return 2;
  }
  const QString out = QDir(QString::fromLocal8Bit(argv[1])).absolutePath() + QLatin1Char('/');
  const std::string home = xvc::ApplicationDirectory();
  const int controlPort = xvc::ReadProfileInt(home + "CTI.ini", "模拟交换机", "控制端口", 0);
  {
    FILE* lib = std::fopen((home + "lib.xvc").c_str(), "wb");
    FILE* main = std::fopen((home + "main.xvc").c_str(), "wb");
    if (!lib || !main) return 1;
    const std::string libBytes = studio_test::Script(kLib), mainBytes = studio_test::Script(kMain);
    std::fwrite(libBytes.data(), 1, libBytes.size(), lib);
    std::fwrite(mainBytes.data(), 1, mainBytes.size(), main);
    std::fclose(lib);
    std::fclose(main);
  }

  StudioFrame frame;
  frame.resize(1180, 800);
  frame.show();
  if (!QTest::qWaitForWindowExposed(&frame)) return 1;
  CLarkspurView* view = frame.OpenOrActivate(QString::fromStdString(home + "main.xvc"));
  int status = 0;
  if (view == nullptr || !frame.Simulate()) {
    std::fprintf(stderr, "studio_screens: the script did not compile\n");
    Save(frame, out + "studio-editor.png");
    return 1;
  }
  DebugPane* pane = frame.Output()->Debug();
  xvc::test::LineClient exchange(controlPort);
  auto following = [view] { return view->RunLine() >= 17; };
  for (int attempt = 0; attempt < 30 && exchange.Connected() && !following(); ++attempt) {
    if (pane->Debugging()) pane->DebugButton()->click();
    pane->DebugButton()->click();
    (void)QTest::qWaitFor(following, 1000);  // an unanswered follow is sent again
  }
  view->ToggleBreakpoint(kBreakLine);
  exchange.Ask("call 0 13800000000 95500");
  const bool held = QTest::qWaitFor([&] {
    QTableWidget* ints = pane->List(QStringLiteral("voicemain"), DebugPane::Integers);
    return view->RunLine() == kBreakLine && ints && ints->rowCount() > 0;
  }, 30000);
  if (!held) {
    std::fprintf(stderr, "studio_screens: the call did not stop on the breakpoint\n");
    status = 1;
  }
  QTest::qWait(700);  // one more round of reports fills every list
  view->setFocus();
  frame.Output()->ShowPage(OutputPane::CompileOutput);
  if (!Save(frame, out + "studio-editor.png")) status = 1;
  frame.Output()->ShowPage(OutputPane::VariableDebug);
  pane->FunctionList()->setCurrentRow(0);
  QTest::qWait(100);
  if (!Save(frame, out + "studio-debug.png")) status = 1;

  view->ToggleBreakpoint(kBreakLine);
  QTest::qWait(300);
  for (qint64 pid : frame.Simulator().Started()) kill(pid_t(pid), SIGTERM);
  view->document()->setModified(false);
  return status;
}
