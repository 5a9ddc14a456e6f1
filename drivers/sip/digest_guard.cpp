/*
 * Issues signed login challenges, judges the answers to them, and locks out addresses that fail
 * too often. A nonce carries its own issue time and MAC, so Check can verify it by recomputing the
 * MAC and only then consults the table of used counts. An accepted answer goes through Remember,
 * which raises the nonce's count and trims the table. LoginLimiter is separate: nothing here links
 * a refusal to it, so the caller reports failures itself. Neither class takes a lock, so calls on
 * one object must not overlap, and time comes in as a parameter that should come from one clock
 * throughout.
 */
#include "drivers/sip/digest_guard.h"

#include <sys/random.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace trellis {
namespace {

constexpr size_t kStampHex = 32;  // 16 hex of the issue time, 16 of randomness
constexpr size_t kMacHex = 32;    // the first 16 bytes of the HMAC

std::string Hex(const unsigned char* bytes, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s += digits[bytes[i] >> 4];
    s += digits[bytes[i] & 15];
  }
  return s;
}

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes on
// from what it has. Any other error throws, which passes through the DigestGuard constructor and
// IssueNonce.
void RandomBytes(unsigned char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed");
    }
    got += size_t(r);
  }
}

// Sixteen digits are the most that fit 64 bits. `*value` is written on success only, so callers
// keep their own default otherwise.
bool ParseHex(const std::string& text, uint64_t* value) {
  if (text.empty() || text.size() > 16) return false;
  uint64_t v = 0;
  for (char ch : text) {
    int d;
    if (ch >= '0' && ch <= '9') d = ch - '0';
    else if (ch >= 'a' && ch <= 'f') d = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'F') d = ch - 'A' + 10;
    else return false;
    v = v << 4 | uint64_t(d);
  }
  *value = v;
  return true;
}

std::string Lower(std::string s) {
  for (char& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
  return s;
}

// Equal texts, in a time that depends on their lengths only.
bool SameText(const std::string& a, const std::string& b) {
  // The sizes must be compared first: CRYPTO_memcmp reads the same number of bytes from both
  // sides.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string Md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1) return "";
  return Hex(digest, length);
}

std::string DigestResponse(const std::string& user, const std::string& realm, const std::string& password,
                           const std::string& method, const std::string& uri, const std::string& nonce,
                           const std::string& nc, const std::string& cnonce, const std::string& qop) {
  const std::string ha1 = Md5Hex(user + ":" + realm + ":" + password);
  const std::string ha2 = Md5Hex(method + ":" + uri);
  return Md5Hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2);
}

DigestGuard::DigestGuard(std::string realm, int64_t lifetimeMs, size_t memory)
    : m_realm(std::move(realm)), m_lifetimeMs(lifetimeMs), m_memory(std::max<size_t>(memory, 1)) {
  // The secret belongs to this object alone, so nonces issued by another instance or before a
  // restart fail Genuine and are refused, not reported as stale.
  RandomBytes(m_secret, sizeof m_secret);
}

std::string DigestGuard::Mac(const std::string& stamp) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), m_secret, int(sizeof m_secret), reinterpret_cast<const unsigned char*>(stamp.data()),
       stamp.size(), mac, &length);
  // Cut to 16 bytes, giving the 32 hex digits that Genuine expects after the stamp.
  return Hex(mac, std::min<size_t>(length, kMacHex / 2));
}

std::string DigestGuard::IssueNonce(int64_t nowMs) {
  unsigned char stamp[16];
  const uint64_t issued = uint64_t(std::max<int64_t>(nowMs, 0));
  // Most significant byte first, so the hex text reads as a plain number: 1000 ms becomes
  // "00000000000003e8", which ParseHex turns back into 1000.
  for (int i = 0; i < 8; ++i) stamp[i] = static_cast<unsigned char>(issued >> (56 - 8 * i));
  RandomBytes(stamp + 8, 8);
  const std::string text = Hex(stamp, sizeof stamp);
  return text + Mac(text);
}

std::string DigestGuard::Challenge(int64_t nowMs, bool stale) {
  return "Digest realm=\"" + m_realm + "\", nonce=\"" + IssueNonce(nowMs) + "\", qop=\"auth\", algorithm=MD5" +
         (stale ? ", stale=true" : "");
}

bool DigestGuard::Genuine(const std::string& nonce, int64_t* issuedMs) const {
  if (nonce.size() != kStampHex + kMacHex) return false;
  const std::string stamp = nonce.substr(0, kStampHex);
  // The MAC is taken over the stamp's text exactly as received, so a stamp whose hex letters
  // changed case no longer matches; only the MAC part may come in either case.
  if (!SameText(Lower(nonce.substr(kStampHex)), Mac(stamp))) return false;
  uint64_t issued = 0;
  if (!ParseHex(stamp.substr(0, 16), &issued)) return false;
  *issuedMs = int64_t(issued);
  return true;
}

// Called only once Check has found `nc` higher than the stored count, so it overwrites without
// comparing. A known nonce keeps its place in the queue, which is ordered by first acceptance, not
// by issue time.
void DigestGuard::Remember(const std::string& nonce, int64_t issuedMs, uint32_t nc, int64_t nowMs) {
  auto found = m_used.find(nonce);
  if (found != m_used.end()) {
    found->second.lastNc = nc;
    return;
  }
  // Nonces past their lifetime need no count: they are stale anyway.
  while (!m_usedOrder.empty()) {
    auto oldest = m_used.find(m_usedOrder.front());
    // Stops at the first live entry once there is room for one more. With a memory of 4096 and
    // 4096 live nonces, one is dropped, 4095 remain and the loop ends.
    if (oldest != m_used.end() && nowMs - oldest->second.issuedMs <= m_lifetimeMs && m_used.size() < m_memory) break;
    if (oldest != m_used.end()) {
      // A count forgotten early would let its nonce be answered again: every nonce issued up
      // to this one's time becomes stale instead, and its phone simply answers a new one.
      if (nowMs - oldest->second.issuedMs <= m_lifetimeMs)
        m_forgottenUpToMs = std::max(m_forgottenUpToMs, oldest->second.issuedMs);
      m_used.erase(oldest);
    }
    m_usedOrder.pop_front();
  }
  m_used.emplace(nonce, Used{issuedMs, nc});
  m_usedOrder.push_back(nonce);
}

DigestVerdict DigestGuard::Check(const DigestAnswer& a, const std::string& method, const std::string& requestUri,
                                 const std::string& user, const std::string& password, int64_t nowMs) {
  // Every test is made, and the MD5s computed, whatever failed first: how long a refusal takes
  // does not tell which part was wrong, nor whether the account exists.
  bool ok = !user.empty() && !password.empty();
  ok &= SameText(a.username, user);
  ok &= a.realm == m_realm;
  ok &= a.algorithm.empty() || Lower(a.algorithm) == "md5";
  ok &= a.qop == "auth";
  ok &= !a.cnonce.empty();
  uint64_t nc = 0;
  // Exactly eight hex digits, so the count fits 32 bits and the later casts lose nothing.
  ok &= a.nc.size() == 8 && ParseHex(a.nc, &nc) && nc > 0;
  // The answer covers the URI it names; that must be the request's own, or an answer captured
  // from a call to one number could dial another.
  ok &= a.uri == requestUri;
  int64_t issuedMs = 0;
  ok &= Genuine(a.nonce, &issuedMs);
  const std::string expected = DigestResponse(user, m_realm, password, method, a.uri, a.nonce, a.nc, a.cnonce, a.qop);
  ok &= SameText(Lower(a.response), expected);
  if (!ok) return DigestVerdict::kRefused;
  // Reached only with a correct response, so kStale is never given for a wrong password. This must
  // come before the lookup below: a nonce dropped from the table would look unused there. An age
  // of exactly the lifetime still passes.
  if (nowMs - issuedMs > m_lifetimeMs || issuedMs <= m_forgottenUpToMs) return DigestVerdict::kStale;
  auto used = m_used.find(a.nonce);
  // Counts must rise but may skip: after 5, a 7 is accepted, and a 6 arriving later is refused.
  if (used != m_used.end() && uint32_t(nc) <= used->second.lastNc) return DigestVerdict::kRefused;
  Remember(a.nonce, issuedMs, uint32_t(nc), nowMs);
  return DigestVerdict::kAccepted;
}

LoginLimiter::LoginLimiter(int limit, int64_t windowMs, int64_t lockMs, size_t maxAddresses)
    : m_limit(std::max(limit, 1)), m_windowMs(windowMs), m_lockMs(lockMs), m_maxAddresses(std::max<size_t>(maxAddresses, 1)) {}

bool LoginLimiter::Locked(const std::string& address, int64_t nowMs) {
  auto it = m_entries.find(address);
  return it != m_entries.end() && it->second.lockedUntilMs > nowMs;
}

bool LoginLimiter::Failed(const std::string& address, int64_t nowMs) {
  auto it = m_entries.find(address);
  if (it == m_entries.end()) {
    // Room is made before the insertion, so the table never exceeds its maximum and the new entry
    // cannot be the one evicted.
    MakeRoom(nowMs);
    it = m_entries.emplace(address, Entry{}).first;
  }
  Entry& e = it->second;
  e.lastSeenMs = nowMs;
  // Failures during a lock are not counted and do not lengthen it, though they do refresh the
  // last-seen time.
  if (e.lockedUntilMs > nowMs) return false;
  while (!e.failures.empty() && nowMs - e.failures.front() >= m_windowMs) e.failures.pop_front();
  e.failures.push_back(nowMs);
  // With a limit of 3 and a window of 60000 ms, failures at 0, 30000 and 60000 leave two, as the
  // first has just expired; another at 70000 makes three and locks.
  if (int(e.failures.size()) < m_limit) return false;
  // The address starts again from zero once the lock ends.
  e.failures.clear();
  e.lockedUntilMs = nowMs + m_lockMs;
  return true;
}

size_t LoginLimiter::LockedCount(int64_t nowMs) const {
  return size_t(std::count_if(m_entries.begin(), m_entries.end(),
                              [&](const auto& e) { return e.second.lockedUntilMs > nowMs; }));
}

void LoginLimiter::MakeRoom(int64_t nowMs) {
  if (m_entries.size() < m_maxAddresses) return;
  // Entries with nothing left to remember go first.
  for (auto it = m_entries.begin(); it != m_entries.end();) {
    const Entry& e = it->second;
    // Failures are stored in time order, so if the newest is outside the window, all are.
    const bool idle = e.lockedUntilMs <= nowMs && (e.failures.empty() || nowMs - e.failures.back() >= m_windowMs);
    it = idle ? m_entries.erase(it) : std::next(it);
  }
  while (m_entries.size() >= m_maxAddresses) {
    auto victim = m_entries.end();
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
      const bool locked = it->second.lockedUntilMs > nowMs;
      if (victim == m_entries.end()) {
        victim = it;
        continue;
      }
      const bool victimLocked = victim->second.lockedUntilMs > nowMs;
      // An unlocked entry is preferred over a locked one whatever their ages; between two of the
      // same kind, the one seen longest ago goes. A locked entry is therefore evicted only when
      // all are locked.
      if ((victimLocked && !locked) || (victimLocked == locked && it->second.lastSeenMs < victim->second.lastSeenMs))
        victim = it;
    }
    m_entries.erase(victim);
  }
}

}  // namespace trellis
