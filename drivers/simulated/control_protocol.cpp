#include "drivers/simulated/control_protocol.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

namespace simexchange {
namespace {

// The words are views into `line`, so they are valid only as long as its characters are.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    const size_t start = pos;
    while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t') ++pos;
    // Trailing blanks leave `start` at the end of the line, and without this test they would add
    // an empty word.
    if (pos > start) words.push_back(line.substr(start, pos - start));
  }
  return words;
}

// The whole word must be a decimal int32: "12x" stops early and "3000000000" overflows, so both
// give nullopt. A minus sign is accepted, a plus sign is not.
std::optional<int32_t> Number(std::string_view word) {
  int32_t value = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

std::string Done(bool accepted) { return accepted ? "ok" : "error refused"; }

std::string Log(Exchange& exchange, std::optional<int32_t> channel) {
  std::string reply = "ok";
  bool first = true;
  // No channel is passed on as -1, so "log" and "log -1" ask for the same thing. Two entries a and
  // b give "ok a", a tab, then b; none gives a bare "ok".
  for (const std::string& entry : exchange.CommandLog(channel.value_or(-1))) {
    reply += first ? " " : "\t";
    reply += entry;
    first = false;
  }
  return reply;
}

// An empty text from the exchange counts as a refusal.
std::string State(const std::string& text) { return text.empty() ? "error refused" : "ok " + text; }

}  // namespace

std::string ExecuteControlLine(Exchange& exchange, std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::vector<std::string_view> w = Words(line);
  if (w.empty()) return "error empty line";
  const std::string_view command = w[0];
  const size_t args = w.size() - 1;
  // Every command names its channel first, except reset and an unfiltered log.
  const std::optional<int32_t> channel = args >= 1 ? Number(w[1]) : std::nullopt;
  const auto bad = [] { return std::string("error bad arguments"); };

  if (command == "reset") {
    if (args != 0) return bad();
    exchange.Reset();
    return "ok";
  }
  if (command == "log") {
    if (args > 1 || (args == 1 && !channel)) return bad();
    return Log(exchange, channel);
  }
  if (command == "call") {
    if (args < 1 || args > 3 || !channel) return bad();
    return Done(exchange.IncomingCall(*channel, args >= 2 ? w[2] : "", args >= 3 ? w[3] : ""));
  }
  if (command == "keys" || command == "dial") {
    if (args != 2 || !channel) return bad();
    return Done(command == "keys" ? exchange.PressKeys(*channel, w[2]) : exchange.UserDial(*channel, w[2]));
  }
  if (command == "speak") {
    if (args != 2 || !channel) return bad();
    std::string bytes;
    const std::string_view hex = w[2];
    if (hex.size() % 2 != 0) return bad();
    for (size_t i = 0; i < hex.size(); i += 2) {
      uint8_t b = 0;
      auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, b, 16);
      if (ec != std::errc() || end != hex.data() + i + 2) return bad();
      bytes += char(b);
    }
    return Done(exchange.Speak(*channel, bytes));
  }
  if (command == "heard") {
    if (args != 1 || !channel) return bad();
    static const char* digits = "0123456789abcdef";
    const std::string heard = exchange.Streamed(*channel);
    std::string reply = heard.empty() ? "ok" : "ok ";
    for (unsigned char c : heard) {
      reply += digits[c >> 4];
      reply += digits[c & 15];
    }
    return reply;
  }
  using OneChannel = bool (Exchange::*)(int32_t);
  static const struct {
    std::string_view name;
    OneChannel action;
  } kOneChannel[] = {
      {"hangup", &Exchange::HangUp},        {"answer", &Exchange::AnswerOutgoing},
      {"fail", &Exchange::FailOutgoing},    {"offhook", &Exchange::UserOffHook},
      {"onhook", &Exchange::UserOnHook},
  };
  for (const auto& entry : kOneChannel) {
    if (command != entry.name) continue;
    if (args != 1 || !channel) return bad();
    return Done((exchange.*entry.action)(*channel));
  }
  if (command == "trunkstate" || command == "userstate") {
    if (args != 1 || !channel) return bad();
    return State(command == "trunkstate" ? exchange.TrunkState(*channel) : exchange.UserState(*channel));
  }
  return "error unknown command";
}

}  // namespace simexchange
