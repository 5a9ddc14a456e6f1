#pragma once
// What the driver reads itself from a SIP request, beyond what the SIP library decodes: the
// checks that turn away a malformed request before it can reach a trunk, a login or an
// answer, and the digest algorithm parameter. Plain text in, a verdict out: no library types,
// so that arbitrary bytes can be fed to it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trellis {

// The parts of a request these checks look at, as the message spells them; each header's
// values in order (a header that must appear once is checked for exactly that).
struct RequestFields {
  std::string method;  // of the Request-Line
  std::string uri;     // the Request-URI as written
  std::vector<std::string> to, from, callId, cseq, maxForwards, contentLength, require, date, accept;
  std::string contentType;  // "type/subtype", lower case; empty without one
  size_t bodySize = 0;      // the bytes that came after the headers
};

// How a request is turned away: the status, its reason phrase and any header lines (each
// ending in CRLF) the answer must carry.
struct Refusal {
  int code = 400;
  std::string reason;
  std::string headers;
};

// Nothing when the request may go on to be handled.
std::optional<Refusal> RefusalOf(const RequestFields& request);

// The algorithm parameter of an Authorization header's value, as written ("" without one).
std::string AlgorithmOf(std::string_view header);

}  // namespace trellis
