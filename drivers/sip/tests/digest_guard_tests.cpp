// The phones' login checks fed decoded answers and clock readings: what is accepted, what is
// refused as a failed answer, what is merely stale, and when an address is locked out.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "drivers/sip/digest_guard.h"

namespace {

using trellis::DigestAnswer;
using trellis::DigestGuard;
using trellis::DigestVerdict;
using trellis::LoginLimiter;

// RFC 2617's own example (section 3.5), the reference for the response formula.
TEST(DigestResponseTest, MatchesTheRfcExample) {
  // The expected digest is a fixed constant, and this is what ties the formula down: the other
  // tests build their answers with DigestResponse itself, so an error shared by both sides would
  // pass there. The arguments are all strings, so a swapped pair would compile and show up only
  // here.
  EXPECT_EQ(trellis::DigestResponse("Mufasa", "testrealm@host.com", "Circle Of Life", "GET", "/dir/index.html",
                                    "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b", "auth"),
            "6629fae49393a05397450978507c4ef1");
  // Empty input is the edge case in which MD5 hashes nothing but its padding.
  EXPECT_EQ(trellis::Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
}

constexpr const char* kUser = "8001";
constexpr const char* kPassword = "s3cret";
constexpr const char* kUri = "sip:127.0.0.1:5060";
// A clock reading in milliseconds. Time is passed into each call, so expiry and lock-outs are
// tested without sleeping.
constexpr int64_t kNow = 1000000;

// A correct answer to `nonce` for REGISTER kUri.
DigestAnswer Answer(const std::string& nonce, const std::string& nc = "00000001") {
  // The response is computed from the same nonce and nc that the answer carries. Calling Answer
  // again therefore signs a changed nonce or count correctly, while assigning a field afterwards
  // leaves the old response in place. The realm must equal the one given to the guard.
  DigestAnswer a;
  a.username = kUser;
  a.realm = "xvc";
  a.nonce = nonce;
  a.uri = kUri;
  a.qop = "auth";
  a.nc = nc;
  a.cnonce = "c0ffee";
  a.algorithm = "MD5";
  a.response = trellis::DigestResponse(kUser, "xvc", kPassword, "REGISTER", kUri, nonce, nc, a.cnonce, a.qop);
  return a;
}

// `method` and `uri` describe the request as the server sees it. The answer is signed for REGISTER
// and kUri unless `change` alters it, so a row can make the two disagree from either side.
struct DigestCase {
  const char* name;
  // Spoils a correct answer; checked `method` `uri` at `at` ms after the nonce was issued.
  std::function<void(DigestAnswer&)> change;
  const char* method;
  const char* uri;
  int64_t at;
  DigestVerdict expected;
};

class DigestCheck : public ::testing::TestWithParam<DigestCase> {};

TEST_P(DigestCheck, Verdict) {
  const DigestCase& c = GetParam();
  // A new guard for each row keeps nonce counts from carrying over between cases. Nonces live
  // 300000 ms, so a row with `at` 10 is fresh and one with 300001 is just past the end.
  DigestGuard guard("xvc", 300000);
  DigestAnswer a = Answer(guard.IssueNonce(kNow));
  // The change runs after the nonce is issued because some rows edit that nonce or sign over it
  // again.
  c.change(a);
  EXPECT_EQ(guard.Check(a, c.method, c.uri, kUser, kPassword, kNow + c.at), c.expected);
}

// For rows in which the request or the time differs and the answer stays correct.
auto Keep = [](DigestAnswer&) {};
INSTANTIATE_TEST_SUITE_P(
    Digest, DigestCheck,
    ::testing::Values(
        DigestCase{"FreshCorrectAnswer", Keep, "REGISTER", kUri, 10, DigestVerdict::kAccepted},
        DigestCase{"UpperCaseHexResponse",
                   [](DigestAnswer& a) {
                     // The cast matters because toupper is undefined for negative char values.
                     // Digits pass through unchanged.
                     for (char& ch : a.response) ch = char(std::toupper(static_cast<unsigned char>(ch)));
                   },
                   "REGISTER", kUri, 10, DigestVerdict::kAccepted},
        DigestCase{"NoAlgorithmMeansMd5", [](DigestAnswer& a) { a.algorithm.clear(); }, "REGISTER", kUri, 10,
                   DigestVerdict::kAccepted},
        DigestCase{"WrongPassword",
                   [](DigestAnswer& a) {
                     // Nonce, count and cnonce stay as issued, so the password is the only thing
                     // wrong with this answer.
                     a.response = trellis::DigestResponse(kUser, "xvc", "guess", "REGISTER", kUri, a.nonce, a.nc,
                                                          a.cnonce, a.qop);
                   },
                   "REGISTER", kUri, 10, DigestVerdict::kRefused},
        DigestCase{"WrongRealm",
                   [](DigestAnswer& a) {
                     // The response is recomputed for the new realm, so the answer agrees with
                     // itself and differs only from the guard's realm.
                     a.realm = "other";
                     a.response = trellis::DigestResponse(kUser, "other", kPassword, "REGISTER", kUri, a.nonce, a.nc,
                                                          a.cnonce, a.qop);
                   },
                   "REGISTER", kUri, 10, DigestVerdict::kRefused},
        // The answer of a call to one number replayed in a request to another.
        DigestCase{"AnotherRequestUri", Keep, "REGISTER", "sip:0099@127.0.0.1:5060", 10, DigestVerdict::kRefused},
        DigestCase{"UriChangedToMatch",
                   [](DigestAnswer& a) { a.uri = "sip:0099@127.0.0.1:5060"; }, "REGISTER",
                   "sip:0099@127.0.0.1:5060", 10, DigestVerdict::kRefused},
        DigestCase{"AnotherMethod", Keep, "INVITE", kUri, 10, DigestVerdict::kRefused},
        DigestCase{"AnotherUser", [](DigestAnswer& a) { a.username = "8002"; }, "REGISTER", kUri, 10,
                   DigestVerdict::kRefused},
        DigestCase{"NoQop",
                   [](DigestAnswer& a) {
                     a.qop.clear();
                     a.nc.clear();
                   },
                   "REGISTER", kUri, 10, DigestVerdict::kRefused},
        DigestCase{"NonceCountZero",
                   [](DigestAnswer& a) { a = Answer(a.nonce, "00000000"); }, "REGISTER", kUri, 10,
                   DigestVerdict::kRefused},
        DigestCase{"NonceCountNotHex", [](DigestAnswer& a) { a = Answer(a.nonce, "0000000x"); }, "REGISTER", kUri,
                   10, DigestVerdict::kRefused},
        DigestCase{"Sha256Algorithm", [](DigestAnswer& a) { a.algorithm = "SHA-256"; }, "REGISTER", kUri, 10,
                   DigestVerdict::kRefused},
        DigestCase{"NonceNotOurs",
                   [](DigestAnswer& a) {
                     // Picks a digit that is sure to differ: '0' becomes '1', anything else
                     // becomes '0'. Length and alphabet stay valid, and signing again makes the
                     // response right for the altered nonce, so only the check of the nonce itself
                     // can refuse it.
                     a.nonce[40] = a.nonce[40] == '0' ? '1' : '0';
                     a = Answer(a.nonce);
                   },
                   "REGISTER", kUri, 10, DigestVerdict::kRefused},
        DigestCase{"NonceOfAnotherLength", [](DigestAnswer& a) { a = Answer(a.nonce + "00"); }, "REGISTER", kUri, 10,
                   DigestVerdict::kRefused},
        // The issue time is covered by the MAC: making an old nonce look new breaks it.
        DigestCase{"NonceWithItsTimeMoved",
                   [](DigestAnswer& a) {
                     a.nonce[15] = a.nonce[15] == 'f' ? 'e' : 'f';
                     a = Answer(a.nonce);
                   },
                   "REGISTER", kUri, 10, DigestVerdict::kRefused},
        DigestCase{"ExpiredNonce", Keep, "REGISTER", kUri, 300001, DigestVerdict::kStale},
        DigestCase{"ExpiredNonceWrongPassword",
                   [](DigestAnswer& a) {
                     // Same age as the row above, but refused instead of stale: an old nonce does
                     // not excuse a wrong response, so a guess still counts as a failed answer.
                     a.response = trellis::DigestResponse(kUser, "xvc", "guess", "REGISTER", kUri, a.nonce, a.nc,
                                                          a.cnonce, a.qop);
                   },
                   "REGISTER", kUri, 300001, DigestVerdict::kRefused},
        DigestCase{"EmptyAnswer", [](DigestAnswer& a) { a = DigestAnswer{}; }, "REGISTER", kUri, 10,
                   DigestVerdict::kRefused}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DigestGuardTest, NonceCountMustGrowPerNonce) {
  DigestGuard guard("xvc");
  const std::string nonce = guard.IssueNonce(kNow);
  EXPECT_EQ(guard.Check(Answer(nonce, "00000001"), "REGISTER", kUri, kUser, kPassword, kNow), DigestVerdict::kAccepted);
  EXPECT_EQ(guard.Check(Answer(nonce, "00000001"), "REGISTER", kUri, kUser, kPassword, kNow), DigestVerdict::kRefused)
      << "the same answer played again";
  // Gaps are allowed, since a count only has to exceed the last accepted one (3 > 1). The last
  // count is then 3, which is why 2 is refused next although it was never used.
  EXPECT_EQ(guard.Check(Answer(nonce, "00000003"), "REGISTER", kUri, kUser, kPassword, kNow), DigestVerdict::kAccepted)
      << "a later count, as a phone refreshing its registration sends";
  EXPECT_EQ(guard.Check(Answer(nonce, "00000002"), "REGISTER", kUri, kUser, kPassword, kNow), DigestVerdict::kRefused)
      << "a count below the last one";
  const std::string other = guard.IssueNonce(kNow);
  EXPECT_EQ(guard.Check(Answer(other, "00000001"), "REGISTER", kUri, kUser, kPassword, kNow), DigestVerdict::kAccepted)
      << "each nonce counts on its own";
}

TEST(DigestGuardTest, UnknownAccountIsRefusedAlongTheSamePath) {
  DigestGuard guard("xvc");
  const DigestAnswer a = Answer(guard.IssueNonce(kNow));
  // Empty strings stand for an account that was not found. The verdict is the same as for a wrong
  // password, so it does not reveal which names exist.
  EXPECT_EQ(guard.Check(a, "REGISTER", kUri, "", "", kNow), DigestVerdict::kRefused);
  EXPECT_EQ(guard.Check(a, "REGISTER", kUri, kUser, "", kNow), DigestVerdict::kRefused) << "no password, no login";
}

TEST(DigestGuardTest, NoncesAreUniqueAndOnlyOursAreAccepted) {
  DigestGuard guard("xvc"), other("xvc");
  std::set<std::string> seen;
  // All 1000 nonces share one clock reading, so their uniqueness cannot come from the time.
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(seen.insert(guard.IssueNonce(kNow)).second);
  EXPECT_EQ(guard.Check(Answer(other.IssueNonce(kNow)), "REGISTER", kUri, kUser, kPassword, kNow),
            DigestVerdict::kRefused)
      << "a nonce of another start (another secret)";
  const std::string challenge = guard.Challenge(kNow, true);
  EXPECT_NE(challenge.find("qop=\"auth\""), std::string::npos) << challenge;
  EXPECT_NE(challenge.find("stale=true"), std::string::npos) << challenge;
  // Without the flag the word is absent altogether, not sent as stale=false.
  EXPECT_EQ(guard.Challenge(kNow, false).find("stale"), std::string::npos);
}

// When more nonces are in use than it remembers, the forgotten ones turn stale rather than
// answerable again.
TEST(DigestGuardTest, ForgottenCountsMakeTheirNoncesStale) {
  // The third argument limits the guard to remembering the counts of two nonces. The two accepted
  // in the loop push out `first`, the oldest.
  DigestGuard guard("xvc", 300000, 2);
  const std::string first = guard.IssueNonce(kNow);
  EXPECT_EQ(guard.Check(Answer(first), "REGISTER", kUri, kUser, kPassword, kNow), DigestVerdict::kAccepted);
  for (int i = 1; i <= 2; ++i) {
    const std::string n = guard.IssueNonce(kNow + i);
    EXPECT_EQ(guard.Check(Answer(n), "REGISTER", kUri, kUser, kPassword, kNow + i), DigestVerdict::kAccepted);
  }
  // The nonce is only 3 ms old, so the stale verdict comes from the lost count and not from age.
  // Accepting it would let an answer already used once pass again.
  EXPECT_EQ(guard.Check(Answer(first, "00000001"), "REGISTER", kUri, kUser, kPassword, kNow + 3),
            DigestVerdict::kStale);
}

TEST(LoginLimiterTest, LocksAnAddressAfterTheLimitWithinTheWindow) {
  // Five failures within 600000 ms (10 minutes) lock an address for 900000 ms (15 minutes).
  LoginLimiter limiter(5, 600000, 900000);
  const std::string a = "192.0.2.7", b = "192.0.2.8";
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(limiter.Failed(a, kNow + i));
  EXPECT_FALSE(limiter.Locked(a, kNow + 4));
  EXPECT_TRUE(limiter.Failed(a, kNow + 5)) << "the fifth failure locks";
  EXPECT_TRUE(limiter.Locked(a, kNow + 6));
  EXPECT_FALSE(limiter.Locked(b, kNow + 6)) << "other addresses are unaffected";
  // Failed returns true only for the failure that sets the lock. This later one does not prolong
  // it either: the end checked below is still counted from kNow + 5.
  EXPECT_FALSE(limiter.Failed(a, kNow + 7)) << "a locked address is not locked again";
  EXPECT_EQ(limiter.LockedCount(kNow + 7), 1u);
  EXPECT_TRUE(limiter.Locked(a, kNow + 5 + 900000 - 1));
  EXPECT_FALSE(limiter.Locked(a, kNow + 5 + 900000)) << "the lock ends after its minutes";
  EXPECT_FALSE(limiter.Failed(a, kNow + 5 + 900000)) << "and counting starts afresh";
}

TEST(LoginLimiterTest, FailuresOlderThanTheWindowDoNotCount) {
  LoginLimiter limiter(3, 600000, 900000);
  const std::string a = "192.0.2.7";
  EXPECT_FALSE(limiter.Failed(a, 0));
  EXPECT_FALSE(limiter.Failed(a, 1));
  // Had the failures at 0 and 1 still counted, this would be the third and would lock. Counting
  // restarts here instead, so 600003 brings the third.
  EXPECT_FALSE(limiter.Failed(a, 600001)) << "the first two have left the window";
  EXPECT_FALSE(limiter.Failed(a, 600002));
  EXPECT_TRUE(limiter.Failed(a, 600003));
}

// A flood of failures from ever new (spoofed) addresses keeps the table bounded and keeps the
// addresses that are locked.
TEST(LoginLimiterTest, TableIsBoundedAndKeepsLockedAddresses) {
  // Two failures lock, and the table holds at most 8 addresses.
  LoginLimiter limiter(2, 600000, 900000, 8);
  EXPECT_FALSE(limiter.Failed("10.0.0.1", kNow));
  EXPECT_TRUE(limiter.Failed("10.0.0.1", kNow));
  for (int i = 0; i < 1000; ++i) limiter.Failed("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250), kNow + i);
  EXPECT_TRUE(limiter.Locked("10.0.0.1", kNow + 1000));
  EXPECT_LE(limiter.Tracked(), 8u);
}

}  // namespace
