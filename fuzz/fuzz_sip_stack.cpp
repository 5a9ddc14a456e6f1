// Arbitrary bytes as the parts of a SIP request that the SIP driver reads itself, outside the
// SIP library: the checks that turn a malformed request away, and the digest algorithm
// parameter of an Authorization header. Whatever arrives, a refusal is one of the statuses
// those checks give, a request let through has its transaction headers once each with a CSeq
// naming its method, and the algorithm read is a piece of the header.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "drivers/sip/sip_request_fields.h"
#include "fuzz/fuzz_fields.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

// A field's first byte below 4 gives how many values a header has.
using fuzz::NulFields;

std::vector<std::string> Values(const std::string& field) {
  if (!field.empty() && static_cast<unsigned char>(field[0]) < 4) return std::vector<std::string>(size_t(field[0]), field.substr(1));
  return {field};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> f = NulFields(data, size, 14);
  trellis::RequestFields r;
  r.method = f[0];
  r.uri = f[1];
  r.to = Values(f[2]);
  r.from = Values(f[3]);
  r.callId = Values(f[4]);
  r.cseq = Values(f[5]);
  r.maxForwards = f[6].empty() ? std::vector<std::string>{} : Values(f[6]);
  r.contentLength = f[7].empty() ? std::vector<std::string>{} : Values(f[7]);
  r.require = f[8].empty() ? std::vector<std::string>{} : Values(f[8]);
  r.date = f[9].empty() ? std::vector<std::string>{} : Values(f[9]);
  r.accept = f[13].empty() ? std::vector<std::string>{} : Values(f[13]);
  r.contentType = f[10];
  r.bodySize = f[11].size();
  const std::optional<trellis::Refusal> refusal = trellis::RefusalOf(r);
  if (refusal) {
    const int c = refusal->code;
    Require(c == 400 || c == 406 || c == 415 || c == 416 || c == 420);
    Require(refusal->headers.empty() || refusal->headers.size() >= 2);
    Require(refusal->headers.empty() || refusal->headers.substr(refusal->headers.size() - 2) == "\r\n");
  } else {
    Require(r.to.size() == 1 && r.from.size() == 1 && r.callId.size() == 1 && r.cseq.size() == 1);
    Require(r.cseq[0].find(r.method) != std::string::npos);
  }
  const std::string algorithm = trellis::AlgorithmOf(f[12]);
  Require(f[12].find(algorithm) != std::string::npos);
  return 0;
}
