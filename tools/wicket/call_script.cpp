/*
 * Runs phone commands one line at a time over a datagram link and prints how the driver answered.
 * RunLine parses a line and encodes a request; Ask sends it and reads until the answer or the
 * timeout, while Listen reads without expecting one. Both pass what they receive to Handle, so a
 * driver's hang-up is acknowledged in either. Refusals and missing answers set flags that stay set
 * for the exit code.
 */
#include "tools/wicket/call_script.h"

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "tools/wicket/phone_datagrams.h"

namespace wicket {

namespace {

using Clock = std::chrono::steady_clock;

// Empty text needs its own test, because strtoll leaves `end` on the terminator there too. Numbers
// too large for long long come back clamped and fail the range check.
bool ParseInt32(const std::string& text, int32_t* value) {
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
  *value = int32_t(v);
  return true;
}

const char* Outcome(int answer) { return answer == 1 ? "1" : answer == 0 ? "0 拒绝" : "无应答"; }

}  // namespace

CallScript::CallScript(PhoneLink& link, std::ostream& out, PhoneSettings settings)
    : m_link(link), m_out(out), m_settings(settings), m_callingAs(settings.ownNumber) {}

// Only the first acknowledgement of the expected type fills `answer`; others are dropped. Listen
// passes -1 and null, so it takes no answer.
void CallScript::Handle(const std::string& bytes, int expectedType, int* answer) {
  const std::optional<DriverDatagram> d = DecodeDriverDatagram(bytes);
  if (!d) return;
  if (d->type == kHangUp) {
    m_out << "通话结束 (driver hung up " << d->phone << ")" << std::endl;
    m_link.Send(EncodeAck(d->phone, kHangUp, 1));
  } else if (answer != nullptr && d->answeredType == expectedType && *answer < 0) {
    *answer = d->result;
  }
}

void CallScript::Listen(int timeoutMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    // Past the deadline this still polls with 0, so everything already waiting is read before
    // returning; Listen(0) relies on that.
    const std::optional<std::string> bytes = m_link.Receive(std::max(left, 0));
    if (bytes) Handle(*bytes, -1, nullptr);
    else if (left <= 0) return;
    else if (!bytes) std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 10)));
  }
}

int CallScript::Ask(const std::string& datagram, uint8_t type, int32_t phone) {
  m_link.Send(datagram);
  int answer = -1;
  const auto end = Clock::now() + std::chrono::milliseconds(m_settings.replyTimeoutMs);
  while (answer < 0) {
    const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    if (left <= 0) break;
    if (const std::optional<std::string> bytes = m_link.Receive(left)) Handle(*bytes, type, &answer);
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (answer == 0) m_refused = true;
  if (answer < 0) m_noAnswer = true;
  return answer;
}

bool CallScript::RunLine(const std::string& line) {
  std::istringstream words(line);
  std::string command;
  if (!(words >> command) || command[0] == '#') return true;
  std::string a, b, extra;
  words >> a >> b >> extra;
  int32_t called = 0, from = m_settings.ownNumber;
  if (command == "call" && ParseInt32(a, &called) && (b.empty() || ParseInt32(b, &from)) && extra.empty()) {
    // Set before the answer is known; later keys and hangup commands speak for this number.
    m_callingAs = from;
    m_out << "call " << called << " " << from << ": " << Outcome(Ask(EncodeCall(from, called), kCall, from))
          << std::endl;
    return true;
  }
  if (command == "keys" && !a.empty() && b.empty()) {
    std::string results;
    for (size_t i = 0; i < a.size(); ++i) {
      // The gap is spent listening and comes only between keys, so \"keys 123\" has two gaps and
      // prints three results.
      if (i > 0) Listen(m_settings.keyGapMs);
      results += std::string(results.empty() ? "" : " ") +
                 Outcome(Ask(EncodeKeys(m_callingAs, a.substr(i, 1)), kKeys, m_callingAs));
    }
    m_out << "keys " << a << ": " << results << std::endl;
    return true;
  }
  if (command == "wait" && !a.empty() && b.empty()) {
    char* end = nullptr;
    const double seconds = std::strtod(a.c_str(), &end);
    // The upper limit keeps the milliseconds within int: 86400 seconds would be 86,400,000.
    if (*end == '\0' && seconds >= 0 && seconds < 86400) {
      Listen(int(seconds * 1000));
      m_out << "wait " << a << std::endl;
      return true;
    }
  }
  if (command == "hangup" && a.empty()) {
    m_out << "hangup: " << Outcome(Ask(EncodeHangUp(m_callingAs), kHangUp, m_callingAs)) << std::endl;
    return true;
  }
  m_out << "不认识的命令: " << line << std::endl;
  m_noAnswer = true;
  return false;
}

}  // namespace wicket
