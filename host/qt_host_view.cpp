#include "host/qt_host_view.h"

#include <QMetaObject>
#include <QString>
#include <QThread>
#include <future>
#include <memory>
#include <utility>

#include "host/channel_list.h"
#include "host/warning_box.h"

QtHostView::QtHostView(ChannelList& list, QWidget& warningParent)
    : m_list(list), m_warningParent(warningParent) {}

// Runs `work` on the GUI thread and waits until it ran. The wait is a promise of our own
// rather than a blocking queued call: the hand-over is then visible to ThreadSanitizer, which
// cannot see inside Qt's semaphore. A call that Qt discards (the list is gone) drops the
// promise, which ends the wait as well.
template <typename Work>
void QtHostView::OnGuiThread(Work&& work) {
  if (QThread::currentThread() == m_list.thread()) {
    work();
    return;
  }
  if (m_closed) return;
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ran = done->get_future();
  QMetaObject::invokeMethod(&m_list, [&work, done] {
    work();
    done->set_value();
  }, Qt::QueuedConnection);
  done.reset();
  ran.wait();
}

void QtHostView::InsertRow(int row) {
  OnGuiThread([this, row] { m_list.InsertRow(row); });
}

void QtHostView::SetText(int row, int column, const std::string& text) {
  OnGuiThread([this, row, column, &text] { m_list.SetText(row, column, QString::fromStdString(text)); });
}

void QtHostView::SetImage(int row, int column, int image) {
  OnGuiThread([this, row, column, image] { m_list.SetImage(row, column, image); });
}

std::string QtHostView::GetText(int row, int column) {
  std::string text;
  OnGuiThread([this, row, column, &text] { text = m_list.Text(row, column).toStdString(); });
  return text;
}

void QtHostView::Warn(const std::string& text) {
  const QString message = QString::fromStdString(text);
  if (QThread::currentThread() == m_warningParent.thread()) {
    ShowWarningBox(&m_warningParent, message);
    return;
  }
  // Queued, not blocking: the box must not hold up the thread that warns (a load holds the
  // host's load lock meanwhile). A parent deleted before delivery takes the call with it.
  QWidget* parent = &m_warningParent;
  QMetaObject::invokeMethod(parent, [parent, message] { ShowWarningBox(parent, message); },
                            Qt::QueuedConnection);
}

void QtHostView::Close() { m_closed = true; }
