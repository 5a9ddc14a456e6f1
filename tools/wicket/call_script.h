#pragma once
// The command-line mode of the virtual telephone: runs a call script line by line and prints
// the driver's answers.
//
//   call CALLED [FROM]   call CALLED as FROM (default: the phone's own number)
//   keys DIGITS          press the keys, each in its own datagram, a short gap apart
//   wait SECONDS         let time pass (fractions allowed), listening to the driver
//   hangup               hang up
//
// A hang-up from the driver is printed and acknowledged whenever it comes; the script goes on.
#include <cstdint>
#include <ostream>
#include <string>

#include "tools/wicket/phone_link.h"

namespace wicket {

struct PhoneSettings {
  int32_t ownNumber = 8001;
  int keyGapMs = 300;      // between two keys, as a person presses them
  int replyTimeoutMs = 2000;
};

class CallScript {
public:
  CallScript(PhoneLink& link, std::ostream& out, PhoneSettings settings);

  // Runs one line; an empty line or one starting with '#' does nothing. False for a line that
  // is not a command (it is reported and counted as a failure).
  bool RunLine(const std::string& line);
  // Reads what the driver sent meanwhile, waiting at most `timeoutMs`.
  void Listen(int timeoutMs);

  // 0 when every request was done, 1 when the driver refused one, 2 when one got no answer or
  // a line was not a command.
  int ExitCode() const { return m_noAnswer ? 2 : m_refused ? 1 : 0; }

private:
  // Sends a request and waits for its answer; driver hang-ups met meanwhile are handled.
  int Ask(const std::string& datagram, uint8_t type, int32_t phone);
  void Handle(const std::string& bytes, int expectedType, int* answer);

  PhoneLink& m_link;
  std::ostream& m_out;
  PhoneSettings m_settings;
  int32_t m_callingAs;
  bool m_refused = false;
  bool m_noAnswer = false;
};

}  // namespace wicket
