/*
 * Builds a small telephone window on top of a PhoneLink and keeps it in step with the driver.
 * Button clicks encode a datagram, send it and log it; a socket notifier calls back when the
 * driver sends something, and that is decoded, logged and turned into the state label. Calls, keys
 * and hang-ups share the number remembered in m_callingAs. The link is held by reference, so it
 * must be open before the window is made and must outlive it.
 */
#include "tools/wicket/wicket_window.h"

#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTime>
#include <QVBoxLayout>

#include "tools/wicket/phone_datagrams.h"

namespace wicket {

namespace {

// Names the request that an answer refers to; an unknown type is logged as its number.
QString TypeName(uint8_t type) {
  switch (type) {
    case kCall: return QStringLiteral("呼叫");
    case kHangUp: return QStringLiteral("挂机");
    case kKeys: return QStringLiteral("按键");
    default: return QString::number(type);
  }
}

}  // namespace

// m_callingAs starts as the given number, so a key or hang-up sent before the first call already
// carries a usable one.
WicketWindow::WicketWindow(PhoneLink& link, int32_t ownNumber, QWidget* parent)
    : QWidget(parent), m_link(link), m_callingAs(ownNumber) {
  setWindowTitle(QStringLiteral("虚拟电话"));
  m_called = new QLineEdit(QStringLiteral("100"));
  m_own = new QLineEdit(QString::number(ownNumber));
  m_state = new QLabel(QStringLiteral("空闲"));
  m_log = new QPlainTextEdit;
  m_log->setReadOnly(true);
  m_called->setObjectName(QStringLiteral("called"));
  m_own->setObjectName(QStringLiteral("own"));
  m_state->setObjectName(QStringLiteral("state"));
  m_log->setObjectName(QStringLiteral("log"));

  auto* numbers = new QFormLayout;
  numbers->addRow(QStringLiteral("被叫号码"), m_called);
  numbers->addRow(QStringLiteral("本机号码"), m_own);
  numbers->addRow(QStringLiteral("状态"), m_state);

  auto* callButton = new QPushButton(QStringLiteral("呼叫"));
  auto* hangUpButton = new QPushButton(QStringLiteral("挂机"));
  callButton->setObjectName(QStringLiteral("call"));
  hangUpButton->setObjectName(QStringLiteral("hangup"));
  connect(callButton, &QPushButton::clicked, this, &WicketWindow::Call);
  connect(hangUpButton, &QPushButton::clicked, this, &WicketWindow::HangUp);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(callButton);
  buttons->addWidget(hangUpButton);

  auto* pad = new QGridLayout;
  const QString keys = QStringLiteral("123456789*0#");
  // The index gives the grid cell: '0' is at index 10, so it lands in row 3, column 1, between '*'
  // and '#'.
  for (int i = 0; i < keys.size(); ++i) {
    auto* key = new QPushButton(keys.mid(i, 1));
    key->setObjectName(QStringLiteral("key") + keys.mid(i, 1));
    // The key's text is captured by value because the click comes long after this loop has ended.
    connect(key, &QPushButton::clicked, this, [this, k = keys.mid(i, 1)] { PressKey(k); });
    pad->addWidget(key, i / 3, i % 3);
  }

  // Installing the layout on the window makes the widgets placed in it and its nested layouts
  // children of the window, which then deletes them and can find them by name.
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(numbers);
  layout->addLayout(buttons);
  layout->addLayout(pad);
  layout->addWidget(m_log);

  m_notifier = new QSocketNotifier(m_link.Descriptor(), QSocketNotifier::Read, this);
  connect(m_notifier, &QSocketNotifier::activated, this, &WicketWindow::ReadDriver);
}

// Text that is not a number reads as 0.
int32_t WicketWindow::OwnNumber() const { return m_own->text().toInt(); }

void WicketWindow::Call() {
  // The number is fixed when the call is placed: after calling as 8201, editing the field to 8202
  // leaves later keys and the hang-up on 8201. The label is left alone until the driver answers.
  m_callingAs = OwnNumber();
  m_link.Send(EncodeCall(m_callingAs, m_called->text().toInt()));
  Log(QStringLiteral("呼叫 %1").arg(m_called->text()));
}

void WicketWindow::HangUp() {
  m_link.Send(EncodeHangUp(m_callingAs));
  Log(QStringLiteral("挂机"));
  SetInCall(false);
}

void WicketWindow::PressKey(const QString& key) {
  m_link.Send(EncodeKeys(m_callingAs, key.toStdString()));
  Log(QStringLiteral("按键 %1").arg(key));
}

void WicketWindow::ReadDriver() {
  // One activation may stand for several waiting datagrams, so reading goes on until Receive gives
  // nothing; one that does not decode is skipped without ending the loop.
  while (const std::optional<std::string> bytes = m_link.Receive(0)) {
    const std::optional<DriverDatagram> d = DecodeDriverDatagram(*bytes);
    if (!d) continue;
    if (d->type == kHangUp) {
      // The acknowledgement goes to the phone named in the datagram, not to m_callingAs.
      m_link.Send(EncodeAck(d->phone, kHangUp, 1));
      Log(QStringLiteral("驱动挂机，通话结束"));
      SetInCall(false);
      continue;
    }
    Log(QStringLiteral("应答 %1: %2").arg(TypeName(d->answeredType), d->result == 1 ? QStringLiteral("成功") : QStringLiteral("拒绝")));
    // Only the answer to a call moves the label; answers to keys and hang-ups are just logged.
    if (d->answeredType == kCall) SetInCall(d->result == 1);
  }
}

void WicketWindow::SetInCall(bool inCall) { m_state->setText(inCall ? QStringLiteral("通话中") : QStringLiteral("空闲")); }

void WicketWindow::Log(const QString& line) {
  m_log->appendPlainText(QTime::currentTime().toString(QStringLiteral("HH:mm:ss ")) + line);
}

}  // namespace wicket
