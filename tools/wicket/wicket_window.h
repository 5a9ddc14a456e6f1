#pragma once
// The virtual telephone's window: the number to call, the phone's own number, call and hang-up,
// a key pad that sends each key as it is pressed, and a log of what the driver answered.
#include <QWidget>

#include "tools/wicket/phone_link.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QSocketNotifier;

namespace wicket {

class WicketWindow : public QWidget {
public:
  explicit WicketWindow(PhoneLink& link, int32_t ownNumber, QWidget* parent = nullptr);

private:
  void Call();
  void HangUp();
  void PressKey(const QString& key);
  void ReadDriver();
  void SetInCall(bool inCall);
  void Log(const QString& line);
  int32_t OwnNumber() const;

  PhoneLink& m_link;
  QLineEdit* m_called = nullptr;
  QLineEdit* m_own = nullptr;
  QLabel* m_state = nullptr;
  QPlainTextEdit* m_log = nullptr;
  QSocketNotifier* m_notifier = nullptr;
  int32_t m_callingAs = 0;
};

}  // namespace wicket
