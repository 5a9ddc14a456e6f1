// The checks follow RFC 3261's grammar only as far as a user agent that answers calls needs:
// a request whose framing is in doubt (its length, the headers that identify its transaction)
// is refused outright, since a wrong guess could take a call or a login from bytes the sender
// did not mean; a request that is well formed but asks for what we do not do gets the status
// that says so.
#include "drivers/sip/sip_request_fields.h"

#include <algorithm>
#include <cctype>

namespace trellis {
namespace {

constexpr std::string_view kSpace = " \t\r\n";

std::string_view Trim(std::string_view s) {
  const size_t from = s.find_first_not_of(kSpace);
  if (from == std::string_view::npos) return {};
  return s.substr(from, s.find_last_not_of(kSpace) - from + 1);
}

bool Digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// A decimal of at most `max`, leading zeros allowed.
bool NumberUpTo(std::string_view s, unsigned long long max) {
  if (!Digits(s)) return false;
  unsigned long long value = 0;
  for (char ch : s) {
    value = value * 10 + unsigned(ch - '0');
    if (value > max) return false;
  }
  return true;
}

bool TokenChar(char ch) {
  return std::isalnum(static_cast<unsigned char>(ch)) || std::string_view("-.!%*_+`'~").find(ch) != std::string_view::npos;
}

// A To or From value: a quoted display name must end, an unquoted one is tokens, and the
// address in angle brackets has no space at either end.
bool AddressWellFormed(std::string_view value) {
  value = Trim(value);
  size_t open = std::string_view::npos;
  if (!value.empty() && value.front() == '"') {
    size_t i = 1;
    for (; i < value.size() && value[i] != '"'; ++i)
      if (value[i] == '\\') ++i;
    if (i >= value.size()) return false;  // the quote never closes
    open = value.find_first_not_of(kSpace, i + 1);
    if (open == std::string_view::npos || value[open] != '<') return false;
  } else {
    open = value.find('<');
    if (open == std::string_view::npos || open > value.find(';')) return true;  // an address without angle brackets
    for (char ch : value.substr(0, open))
      if (!TokenChar(ch) && kSpace.find(ch) == std::string_view::npos) return false;
  }
  const size_t close = value.find('>', open);
  if (close == std::string_view::npos || close == open + 1) return false;
  return kSpace.find(value[open + 1]) == std::string_view::npos && kSpace.find(value[close - 1]) == std::string_view::npos;
}

// Whether an Accept list lets us answer in SDP (media ranges, parameters after ';').
bool AcceptsSdp(const std::vector<std::string>& accept) {
  bool listed = false;
  for (const std::string& value : accept) {
    size_t from = 0;
    while (from <= value.size()) {
      const size_t comma = std::min(value.find(',', from), value.size());
      std::string_view range = Trim(std::string_view(value).substr(from, comma - from));
      range = Trim(range.substr(0, range.find(';')));
      from = comma + 1;
      if (range.empty()) continue;
      listed = true;
      std::string lower;
      for (char ch : range) lower += char(std::tolower(static_cast<unsigned char>(ch)));
      if (lower == "application/sdp" || lower == "application/*" || lower == "*/*") return true;
    }
  }
  return !listed;
}

std::optional<Refusal> Bad(const char* why) { return Refusal{400, std::string("Bad Request (") + why + ")", ""}; }

std::string Lower(std::string_view s) {
  std::string lower;
  for (char ch : s) lower += char(std::tolower(static_cast<unsigned char>(ch)));
  return lower;
}

}  // namespace

std::optional<Refusal> RefusalOf(const RequestFields& r) {
  // The headers that name the transaction and the dialog, once each: with two, which one
  // the sender meant is a guess.
  if (r.to.size() != 1 || r.from.size() != 1 || r.callId.size() != 1 || r.cseq.size() != 1) {
    return Bad("To, From, Call-ID and CSeq once each");
  }
  if (r.maxForwards.size() > 1 || r.contentLength.size() > 1) return Bad("Max-Forwards, Content-Length at most once");
  const std::string_view cseq = Trim(r.cseq[0]);
  const size_t gap = cseq.find_first_of(kSpace);
  if (gap == std::string_view::npos || !NumberUpTo(cseq.substr(0, gap), 0x7FFFFFFFull) ||
      Trim(cseq.substr(gap)) != r.method) {
    return Bad("CSeq");
  }
  if (!r.maxForwards.empty() && !NumberUpTo(Trim(r.maxForwards[0]), 255)) return Bad("Max-Forwards");
  // Over UDP the datagram is the message: a length beyond it (or not a number) means
  // something is missing.
  if (!r.contentLength.empty() && !NumberUpTo(Trim(r.contentLength[0]), r.bodySize)) return Bad("Content-Length");
  if (!AddressWellFormed(r.to[0]) || !AddressWellFormed(r.from[0])) return Bad("To or From");
  for (const std::string& date : r.date) {
    const std::string_view d = Trim(date);
    if (d.size() < 3 || d.substr(d.size() - 3) != "GMT") return Bad("Date");
  }
  const std::string scheme = Lower(r.uri.substr(0, r.uri.find(':')));
  if (r.uri.find(':') == std::string::npos || (scheme != "sip" && scheme != "sips")) {
    return Refusal{416, "Unsupported URI Scheme", ""};
  }
  // Headers in a Request-URI ('?' after the host) belong in a Contact or a Refer-To.
  const size_t at = r.uri.rfind('@');
  if (r.uri.find('?', at == std::string::npos ? 0 : at) != std::string::npos) return Bad("headers in the Request-URI");
  if (r.method != "ACK" && r.method != "CANCEL") {
    std::string unsupported;
    for (const std::string& value : r.require) {
      const std::string_view v = Trim(value);
      if (!v.empty()) unsupported += (unsupported.empty() ? "" : ", ") + std::string(v);
    }
    if (!unsupported.empty()) return Refusal{420, "Bad Extension", "Unsupported: " + unsupported + "\r\n"};
  }
  if (r.method == "INVITE" && r.bodySize > 0 && r.contentType != "application/sdp") {
    return Refusal{415, "Unsupported Media Type", "Accept: application/sdp\r\n"};
  }
  // Our answer carries SDP: a caller that accepts none cannot read it.
  if (r.method == "INVITE" && !AcceptsSdp(r.accept)) return Refusal{406, "Not Acceptable", ""};
  return std::nullopt;
}

std::string AlgorithmOf(std::string_view text) {
  const std::string lower = Lower(text);
  const size_t at = lower.find("algorithm=");
  if (at == std::string::npos) return "";
  size_t from = at + 10, to = from;
  if (from < text.size() && text[from] == '"') to = text.find('"', ++from);
  else to = text.find_first_of(", \t\r\n", from);
  return std::string(text.substr(from, (to == std::string_view::npos ? text.size() : to) - from));
}

}  // namespace trellis
