/*
 * Turns the server's messages and an operator's cues into frames to send and lines to report, with
 * no I/O of its own: both entries, OnFrame and Cue, fill a Reply that the caller must deliver. The
 * state they share is the table of requests by trunk and the queue of waiting trunks; a waiting
 * trunk also has an entry in the table. A new request joins the back of the queue, and
 * ServeWaiting hands out extensions from the front for as long as NextExtension finds one. A
 * caller's leaving removes the trunk from both and then serves the queue again.
 */
#include "tools/agentq/agent_queue.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <sstream>

#include "platform/encoding.h"

namespace agentq {
namespace as = xvc::agentserver;

namespace {

// Message types of the queue that the server has no name for.
constexpr uint8_t kGoAhead = as::kRingUser;

// Writes `text` into a zeroed field of `width` bytes, cut so that the NUL fits and no
// two-byte character is split.
void PutText(uint8_t* field, size_t width, const std::string& text) {
  size_t used = 0;
  while (used < text.size()) {
    // A byte from 0x81 up is taken as the first half of a two-byte GBK character, unless it is the
    // last byte of the text, which then counts as one.
    const bool doubleByte = uint8_t(text[used]) >= 0x81 && used + 1 < text.size();
    const size_t next = used + (doubleByte ? 2 : 1);
    // One byte is kept for the NUL. With a width of 20 and ten two-byte characters, `used` reaches
    // 18; the next step would give 20, more than 19, so nine characters are copied.
    if (next > width - 1) break;
    used = next;
  }
  std::memcpy(field, text.data(), used);
}

// A text field of the server's request, which holds its NUL within its width.
std::string GetText(const as::Frame& frame, as::TextField field) {
  const char* start = reinterpret_cast<const char*>(frame.payload.data() + field.offset);
  // The length is bounded by the field's width, so a text that fills its field does not run on
  // into the next one.
  return xvc::GbkToUtf8(std::string(start, strnlen(start, field.width)));
}

// Takes the whole text or nothing: "12x", " 12", "+12", an empty text and a number too large for
// 32 bits are refused. Negative numbers pass, so a caller that wants an index checks the sign
// itself.
std::optional<int32_t> ParseInt(const std::string& text) {
  int32_t value = 0;
  const char* end = text.data() + text.size();
  const auto [at, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || at != end || text.empty()) return std::nullopt;
  return value;
}

std::string TrunkLine(const char* what, int32_t trunk) { return std::string(what) + " trunk=" + std::to_string(trunk); }

}  // namespace

std::optional<std::vector<int32_t>> ParseIndexList(const std::string& text) {
  // A trailing comma has to be caught here, because getline yields no empty item after it: "0,1,"
  // would read as 0 and 1. An empty item elsewhere, as in "0,,1", does come out of getline and is
  // refused by ParseInt.
  if (text.empty() || text.back() == ',') return std::nullopt;
  std::vector<int32_t> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    const auto value = ParseInt(item);
    if (!value || *value < 0) return std::nullopt;
    out.push_back(*value);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

AgentQueue::AgentQueue(QueueConfig config) : m_config(std::move(config)) {}

// ---- frames of the queue ----

Bytes AgentQueue::AssignFrame(int32_t trunk, int32_t user, const std::string& gbkText) {
  // Trunk at 0, extension at 4, then 20 bytes of text at 8, of which at most 19 carry text. The
  // payload starts zeroed, which is what ends the text.
  std::array<uint8_t, 28> payload{};
  as::WriteInt32(payload.data(), trunk);
  as::WriteInt32(payload.data() + 4, user);
  PutText(payload.data() + 8, 20, gbkText);
  return as::BuildFrame(as::kUserAssigned, payload);
}

Bytes AgentQueue::GoAheadFrame(int32_t trunk) {
  std::array<uint8_t, 5> payload{};
  as::WriteInt32(payload.data(), trunk);
  payload[4] = 1;
  return as::BuildFrame(kGoAhead, payload);
}

Bytes AgentQueue::TrunkFrame(uint8_t type, int32_t trunk) {
  std::array<uint8_t, 4> payload{};
  as::WriteInt32(payload.data(), trunk);
  return as::BuildFrame(type, payload);
}

Bytes AgentQueue::MoveFrame(uint8_t type, int32_t trunk, int32_t user) {
  std::array<uint8_t, 32> payload{};
  // The two move messages keep the extension at different offsets, 24 for kOtherUser and 20 for
  // the other; the field not used stays zero. The trunk is at 28 in both.
  as::WriteInt32(payload.data() + (type == as::kOtherUser ? 24 : 20), user);
  as::WriteInt32(payload.data() + 28, trunk);
  return as::BuildFrame(type, payload);
}

Bytes AgentQueue::CommandFrame(int32_t trunk, int32_t command, const std::string& gbkData) {
  // Bytes 8 to 11 stay zero; the data starts at 12 and is cut to 29 bytes and its NUL.
  std::array<uint8_t, 42> payload{};
  as::WriteInt32(payload.data(), command);
  as::WriteInt32(payload.data() + 4, trunk);
  PutText(payload.data() + 12, 30, gbkData);
  return as::BuildFrame(as::kAgentCommand, payload);
}

// ---- the server's messages ----

Reply AgentQueue::OnFrame(const as::Frame& frame) {
  Reply reply;
  const int32_t trunk = frame.type == as::kNeedUser ? as::ReadInt32(frame.payload.data() + as::kNeedUserTrunkOffset)
                                                    : as::ReadInt32(frame.payload.data());
  switch (frame.type) {
    case as::kNeedUser: NeedUser(frame, reply); break;
    case as::kWillTurnUser:
      reply.report.push_back(TrunkLine("will-transfer", trunk));
      if (m_config.autoGoAhead) {
        reply.frames.push_back(GoAheadFrame(trunk));
        reply.report.push_back(TrunkLine("go-ahead", trunk));
      }
      break;
    case as::kToUserOk:
      // Looked up with find, as operator[] would create a request for an unknown trunk. Such a
      // trunk is still reported, with user=-1.
      if (auto it = m_requests.find(trunk); it != m_requests.end()) it->second.connected = true;
      reply.report.push_back(TrunkLine("connected", trunk) + " user=" + std::to_string(ExtensionOf(trunk)));
      break;
    case as::kDownUser: CallerGone(trunk, reply); break;
    default: break;  // the server sends nothing else
  }
  return reply;
}

void AgentQueue::NeedUser(const as::Frame& frame, Reply& reply) {
  const int32_t trunk = as::ReadInt32(frame.payload.data() + as::kNeedUserTrunkOffset);
  static const char* const kNames[] = {"called", "caller", "text3", "text4", "text5"};
  std::string line = TrunkLine("need", trunk);
  for (size_t i = 0; i < as::kNeedUserTexts.size(); ++i)
    line += std::string(" ") + kNames[i] + "=" + GetText(frame, as::kNeedUserTexts[i]);
  reply.report.push_back(line);
  // A repeated request for a trunk starts over: what it held is given back first.
  if (m_requests.count(trunk)) CallerGone(trunk, reply);
  // Recorded even when nothing is assigned automatically, so that the trunk's leaving is reported
  // and a move cue can update it.
  m_requests[trunk] = Request{};
  if (!m_config.autoAssign) return;
  // The new trunk joins the back before anything is given out, so trunks already waiting go first.
  m_waiting.push_back(trunk);
  ServeWaiting(reply);
  // A trunk is in the queue at most once and this one was added last, so it is still waiting
  // exactly when it is at the back.
  if (!m_waiting.empty() && m_waiting.back() == trunk) reply.report.push_back(TrunkLine("queued", trunk));
}

// The core reports a trunk's caller gone at the end of every operation, so most of these
// concern no request and say nothing.
void AgentQueue::CallerGone(int32_t trunk, Reply& reply) {
  auto it = m_requests.find(trunk);
  if (it == m_requests.end()) return;
  // The request must go before ServeWaiting runs: Busy looks through this table, and the extension
  // would otherwise still count as taken.
  m_requests.erase(it);
  m_waiting.erase(std::remove(m_waiting.begin(), m_waiting.end(), trunk), m_waiting.end());
  reply.report.push_back(TrunkLine("gone", trunk));
  ServeWaiting(reply);
}

void AgentQueue::ServeWaiting(Reply& reply) {
  while (!m_waiting.empty()) {
    // Asked for only while a trunk is waiting, because NextExtension uses up what it returns: it
    // moves on the sequence or the round-robin position.
    const auto user = NextExtension();
    if (!user) return;
    const int32_t trunk = m_waiting.front();
    m_waiting.pop_front();
    Give(trunk, *user, reply);
  }
}

std::optional<int32_t> AgentQueue::NextExtension() {
  // A sequence is followed to the letter, without asking whether the extension is busy. Once it
  // has run out, trunks stay in the queue.
  if (!m_config.sequence.empty()) {
    if (m_nextInSequence >= m_config.sequence.size()) return std::nullopt;
    return m_config.sequence[m_nextInSequence++];
  }
  const size_t count = m_config.extensions.size();
  for (size_t step = 1; step <= count; ++step) {
    // With three extensions and number 1 given last, the order tried is 2, 0, 1; before the first
    // assignment it is 0, 1, 2. The last one given comes up at the final step, so a single
    // extension can be given again once it is free.
    const size_t at = m_lastGiven == SIZE_MAX ? step - 1 : (m_lastGiven + step) % count;
    if (!Busy(m_config.extensions[at].index)) {
      m_lastGiven = at;
      return m_config.extensions[at].index;
    }
  }
  return std::nullopt;
}

bool AgentQueue::Busy(int32_t user) const {
  return std::any_of(m_requests.begin(), m_requests.end(), [&](const auto& r) { return r.second.user == user; });
}

void AgentQueue::Give(int32_t trunk, int32_t user, Reply& reply) {
  // Set before the next round of ServeWaiting, which must see this extension as busy.
  m_requests[trunk].user = user;
  const std::string text = TextOf(user);
  reply.frames.push_back(AssignFrame(trunk, user, xvc::Utf8ToGbk(text)));
  reply.report.push_back(TrunkLine("assign", trunk) + " user=" + std::to_string(user) + " text=" + text);
}

std::string AgentQueue::TextOf(int32_t user) const {
  for (const Extension& e : m_config.extensions)
    if (e.index == user) return e.agentText;
  // Reached for an extension that is not configured, which a sequence or an assign cue may name: 7
  // gives "agent7".
  return "agent" + std::to_string(user);
}

// Also -1 for a request that has been given no extension yet.
int32_t AgentQueue::ExtensionOf(int32_t trunk) const {
  auto it = m_requests.find(trunk);
  return it == m_requests.end() ? -1 : it->second.user;
}

// ---- cues ----

std::optional<Reply> AgentQueue::Cue(const std::string& line, std::string* error) {
  std::istringstream in(line);
  std::string verb;
  std::vector<std::string> words;
  in >> verb;
  for (std::string word; in >> word;) words.push_back(word);
  auto fail = [&](const std::string& why) -> std::optional<Reply> {
    if (error) *error = why;
    return std::nullopt;
  };
  if (verb.empty()) return fail("empty cue");
  // Only the leading numbers are collected, while `words` keeps everything. "assign 3 1 Bob" gives
  // the numbers 3 and 1 and three words; in "assign 3 1 42" the text is still taken from the third
  // word.
  std::vector<int32_t> numbers;
  for (const std::string& word : words) {
    const auto n = ParseInt(word);
    if (!n) break;
    numbers.push_back(*n);
  }
  auto need = [&](size_t count) { return numbers.size() >= count; };
  Reply reply;
  const int32_t trunk = numbers.empty() ? -1 : numbers[0];
  if (verb == "assign" && need(2) && words.size() <= 3) {
    // Leaves the queue, or ServeWaiting would later give this trunk a second extension. The cue
    // needs no earlier request: the next line creates the entry if there is none.
    m_waiting.erase(std::remove(m_waiting.begin(), m_waiting.end(), trunk), m_waiting.end());
    m_requests[trunk].user = numbers[1];
    const std::string text = words.size() == 3 ? words[2] : TextOf(numbers[1]);
    reply.frames.push_back(AssignFrame(trunk, numbers[1], xvc::Utf8ToGbk(text)));
    reply.report.push_back(TrunkLine("assign", trunk) + " user=" + std::to_string(numbers[1]) + " text=" + text);
  } else if (verb == "goahead" && need(1) && words.size() == 1) {
    reply.frames.push_back(GoAheadFrame(trunk));
    reply.report.push_back(TrunkLine("go-ahead", trunk));
  } else if ((verb == "abandon" || verb == "end" || verb == "lost") && need(1) && words.size() == 1) {
    // None of these three ends the request here; its extension stays busy until the server reports
    // the caller gone.
    const uint8_t type = verb == "abandon" ? as::kTransferAbandoned : verb == "end" ? as::kEndCall : as::kAgentLost;
    reply.frames.push_back(TrunkFrame(type, trunk));
    reply.report.push_back(TrunkLine(verb.c_str(), trunk));
  } else if ((verb == "move" || verb == "move-afresh") && need(2) && words.size() == 2) {
    // An unknown trunk gets its frame all the same, but no entry in the table.
    if (m_requests.count(trunk)) m_requests[trunk].user = numbers[1];
    reply.frames.push_back(MoveFrame(verb == "move" ? as::kOtherUser : as::kOtherUserAlt, trunk, numbers[1]));
    reply.report.push_back(TrunkLine(verb.c_str(), trunk) + " user=" + std::to_string(numbers[1]));
  } else if (verb == "command" && need(2) && words.size() <= 3) {
    const std::string data = words.size() == 3 ? words[2] : "";
    reply.frames.push_back(CommandFrame(trunk, numbers[1], xvc::Utf8ToGbk(data)));
    reply.report.push_back(TrunkLine("command", trunk) + " command=" + std::to_string(numbers[1]) + " data=" + data);
  } else {
    // Wrong counts and non-numbers end up here too: "assign 3 x" has one number where two are
    // needed, and "assign 3 1 Bob Lee" has a word too many.
    return fail("unknown cue: " + line);
  }
  return reply;
}

}  // namespace agentq
