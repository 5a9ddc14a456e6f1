#include "host/qt_host_view.h"

#include <QMetaObject>
#include <QString>
#include <QThread>
#include <utility>

#include "host/channel_list.h"
#include "host/warning_box.h"

QtHostView::QtHostView(ChannelList& list, QWidget& warningParent)
    : m_list(list), m_warningParent(warningParent) {}

template <typename Work>
void QtHostView::OnGuiThread(Work&& work) {
  if (QThread::currentThread() == m_list.thread()) {
    work();
  } else if (!m_closed) {
    QMetaObject::invokeMethod(&m_list, std::forward<Work>(work), Qt::BlockingQueuedConnection);
  }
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
