#pragma once
// Who may log in, and how often they may try: the digest checks of the phones' REGISTER and
// INVITE, and the lock-out of addresses that keep answering wrongly. Plain state machines fed
// decoded header fields and a clock reading; the SIP adapter decodes the headers and sends the
// answers, so these can be tested and fuzzed without a socket.
//
// A nonce is "issue time . random . MAC": the MAC (HMAC-SHA256 under a secret drawn at start)
// proves we issued it and when, so nothing is stored per challenge and a flood of unanswered
// requests costs no memory. Each nonce's highest nonce count is remembered once an answer with
// it was accepted, so a captured answer cannot be played again.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>

namespace trellis {

// The fields of an Authorization header, as received.
struct DigestAnswer {
  std::string username;
  std::string realm;
  std::string nonce;
  std::string uri;
  std::string response;
  std::string qop;
  std::string nc;
  std::string cnonce;
  std::string algorithm;
};

enum class DigestVerdict {
  kAccepted,  // the right password, for this request, never seen before
  kStale,     // the right password, but the nonce expired: challenge again with stale=true
  kRefused,   // anything else: a failed answer
};

class DigestGuard {
public:
  // `lifetimeMs`: how long a nonce may be used; `memory`: nonces whose counts are remembered.
  explicit DigestGuard(std::string realm, int64_t lifetimeMs = 300000, size_t memory = 4096);

  const std::string& realm() const { return m_realm; }

  // A new nonce, bound to `nowMs`.
  std::string IssueNonce(int64_t nowMs);
  // The value of a WWW-Authenticate header with a new nonce.
  std::string Challenge(int64_t nowMs, bool stale);

  // Checks an answer to the request `method` `requestUri` against the account `user` with
  // `password`. An account that does not exist is checked with an empty user, which refuses
  // along the same path as a wrong password.
  DigestVerdict Check(const DigestAnswer& answer, const std::string& method, const std::string& requestUri,
                      const std::string& user, const std::string& password, int64_t nowMs);

private:
  bool Genuine(const std::string& nonce, int64_t* issuedMs) const;
  std::string Mac(const std::string& stamp) const;
  void Remember(const std::string& nonce, int64_t issuedMs, uint32_t nc, int64_t nowMs);

  std::string m_realm;
  int64_t m_lifetimeMs;
  size_t m_memory;
  unsigned char m_secret[32];
  struct Used {
    int64_t issuedMs;
    uint32_t lastNc;
  };
  std::unordered_map<std::string, Used> m_used;
  std::deque<std::string> m_usedOrder;  // oldest first
  // Nonces issued at or before this time are stale: their counts may have been forgotten.
  int64_t m_forgottenUpToMs = -1;
};

// Failed answers per source address. After `limit` failures within `windowMs` the address is
// locked for `lockMs`; other addresses are unaffected. At most `maxAddresses` are tracked: when
// full, the address idle longest goes first, never a locked one while an unlocked one remains.
class LoginLimiter {
public:
  LoginLimiter(int limit, int64_t windowMs, int64_t lockMs, size_t maxAddresses = 10000);

  bool Locked(const std::string& address, int64_t nowMs);
  // Counts a failed answer; true when this one locked the address.
  bool Failed(const std::string& address, int64_t nowMs);
  size_t LockedCount(int64_t nowMs) const;
  size_t Tracked() const { return m_entries.size(); }

private:
  struct Entry {
    std::deque<int64_t> failures;
    int64_t lockedUntilMs = 0;
    int64_t lastSeenMs = 0;
  };
  void MakeRoom(int64_t nowMs);

  int m_limit;
  int64_t m_windowMs;
  int64_t m_lockMs;
  size_t m_maxAddresses;
  std::map<std::string, Entry> m_entries;
};

// Lower-case hex MD5 of `text`, as digest answers carry it.
std::string Md5Hex(const std::string& text);

// The response of a digest answer with qop=auth and MD5.
std::string DigestResponse(const std::string& user, const std::string& realm, const std::string& password,
                           const std::string& method, const std::string& uri, const std::string& nonce,
                           const std::string& nc, const std::string& cnonce, const std::string& qop);

}  // namespace trellis
