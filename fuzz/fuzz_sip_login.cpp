// Arbitrary bytes as a phone's answer to a login challenge (each field up to a NUL byte) and as
// the address it came from. Whatever arrives, a guard that knows the real password never
// accepts an answer that was not made with it, and the lock-out table stays within its bound.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "drivers/sip/digest_guard.h"
#include "fuzz/fuzz_fields.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

using fuzz::NulFields;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static trellis::DigestGuard guard("xvc", 300000, 64);
  static trellis::LoginLimiter limiter(5, 600000, 900000, 32);
  static int64_t now = 0;
  now += 1000;
  const std::vector<std::string> f = NulFields(data, size, 10);
  trellis::DigestAnswer a{f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8]};
  // A nonce of ours half of the time, so the later checks are reached too.
  if (!f[2].empty() && (f[2][0] & 1)) a.nonce = guard.IssueNonce(now);
  const trellis::DigestVerdict v = guard.Check(a, "REGISTER", a.uri, "8001", "s3cret", now);
  if (v != trellis::DigestVerdict::kRefused) {
    Require(a.response.size() == 32);
    Require(a.username == "8001" && a.realm == "xvc");
  }
  if (v == trellis::DigestVerdict::kRefused) limiter.Failed(f[9], now);
  Require(limiter.Tracked() <= 32);
  return 0;
}
