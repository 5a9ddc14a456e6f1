// Threads: the window is a widget, so it is created, changed and read only on the GUI thread
// (the thread of the QApplication). Callers on other threads (the core's initialisation, the
// database pool, the host's scheduling thread) hand their work to the GUI thread with a
// queued call and wait for it, so a line is in the list when AddCTIData returns and lines
// from one caller keep their order — as long as an event loop serves the GUI thread; a line
// posted while the application ends, when none does, goes to standard output after a bounded
// wait. The window pointer itself is only ever touched on
// the GUI thread, which is why it needs no lock.
#include "debugwindow/lantern.h"

#include <QApplication>
#include <QDialog>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QListWidget>
#include <QMetaObject>
#include <QPointer>
#include <QString>
#include <QThread>
#include <QVBoxLayout>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace {

constexpr const char* kCaption = "调试窗口";
// The window's size in dialog units: a quarter of the font's average character width across,
// an eighth of its height down, so the window keeps its proportions with any font.
constexpr int kWidthDialogUnits = 206;
constexpr int kHeightDialogUnits = 113;

class DebugListWindow final : public QDialog {
public:
  DebugListWindow()
      : QDialog(nullptr, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                             Qt::WindowCloseButtonHint) {
    setObjectName("lanternWindow");
    setWindowTitle(QString::fromUtf8(kCaption));
    m_lines = new QListWidget(this);
    m_lines->setObjectName("lanternLines");
    // The view sizes its content to the widest line, so the horizontal scroll range follows
    // the widest line in pixels, growing with a wider line and shrinking when it goes.
    m_lines->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_lines->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_lines->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_lines->setSortingEnabled(false);  // the newest line stays on top, whatever its text
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_lines);
    resize(DialogUnitsToPixels(kWidthDialogUnits, kHeightDialogUnits));
  }

  void AddLine(const QString& text) { m_lines->insertItem(0, text); }

protected:
  // Enter ends the window like Esc does (QDialog already hides on Esc and on close), so the
  // operator can dismiss it from the keyboard; ending only hides it.
  void keyPressEvent(QKeyEvent* event) override {
    if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
      if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        accept();
        return;
      }
    }
    QDialog::keyPressEvent(event);
  }

private:
  QSize DialogUnitsToPixels(int width, int height) const {
    const QFontMetrics metrics(font());
    const int letters = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    const int baseX = (letters / 26 + 1) / 2;
    const int baseY = metrics.height();
    return {width * baseX / 4, height * baseY / 8};
  }

  QListWidget* m_lines = nullptr;
};

QPointer<DebugListWindow> g_window;  // GUI thread only

// Null in a process without widgets: a plain QCoreApplication cannot show a window either.
QApplication* GuiApplication() {
  return qobject_cast<QApplication*>(QCoreApplication::instance());
}

// How long a caller on another thread waits for the GUI thread. While the application runs,
// its event loop (or the loop that serves the host's shutdown) takes a line within
// milliseconds; once no loop runs any more — the application is ending — nobody ever will,
// and a worker that posts a line then must not wait for ever.
constexpr int kGuiWaitMs = 1000;

// Runs `work` on the GUI thread and waits for it; false when the GUI thread did not take it
// in time. `work` owns what it uses: it may still run after the caller gave up.
template <typename Work>
bool RunOnGuiThread(QApplication* app, Work work) {
  if (QThread::currentThread() == app->thread()) {
    work();  // a queued call to our own thread would never be served while we wait
    return true;
  }
  // A flag under a mutex of our own rather than a QSemaphore: ThreadSanitizer sees this
  // hand-over, and cannot see inside Qt.
  struct Done {
    std::mutex lock;
    std::condition_variable changed;
    bool ran = false;
  };
  auto done = std::make_shared<Done>();
  QMetaObject::invokeMethod(app, [work = std::move(work), done]() mutable {
    work();
    std::lock_guard guard(done->lock);
    done->ran = true;
    done->changed.notify_all();
  }, Qt::QueuedConnection);
  std::unique_lock guard(done->lock);
  return done->changed.wait_for(guard, std::chrono::milliseconds(kGuiWaitMs), [&] { return done->ran; });
}

bool ShowWindow() {
  if (g_window) {
    g_window->show();
    return true;
  }
  g_window = new DebugListWindow;  // never deleted: the window lives as long as the process
  g_window->move(0, 0);
  g_window->show();
  return true;
}

void WriteToStandardOutput(const char* utf8Text) {
  // One write per line, so lines from several threads never interleave.
  std::string line = utf8Text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

extern "C" uint8_t CreateShow() {
  try {
    QApplication* app = GuiApplication();
    if (app == nullptr) return 0;
    auto shown = std::make_shared<std::atomic<bool>>(false);
    if (!RunOnGuiThread(app, [shown] { *shown = ShowWindow(); })) return 0;
    return *shown ? 1 : 0;
  } catch (...) {
    return 0;  // nothing may cross the library boundary; the next call tries again
  }
}

namespace {
std::atomic<void (*)(void*, const char*)> g_lineObserver{nullptr};
std::atomic<void*> g_lineObserverContext{nullptr};
}  // namespace

extern "C" void LanternObserveLines(void (*observer)(void* context, const char* utf8Text), void* context) {
  g_lineObserverContext = context;
  g_lineObserver = observer;
}

extern "C" void AddCTIData(const char* utf8Text) {
  if (utf8Text == nullptr) return;
  try {
    if (auto observer = g_lineObserver.load()) {
      observer(g_lineObserverContext.load(), utf8Text);
      return;
    }
    QApplication* app = GuiApplication();
    if (app == nullptr) {
      WriteToStandardOutput(utf8Text);
      return;
    }
    const QString text = QString::fromUtf8(utf8Text);
    // A line the GUI thread does not take in time goes to standard output instead of being
    // lost, should the window still take it later too.
    if (!RunOnGuiThread(app, [text] {
          if (g_window) g_window->AddLine(text);
        }))
      WriteToStandardOutput(utf8Text);
  } catch (...) {
    // A line that cannot be shown is lost; the caller goes on.
  }
}
