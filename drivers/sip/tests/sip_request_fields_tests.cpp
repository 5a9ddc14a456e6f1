// The checks the driver makes of a request itself, one row per field that turns it away (and
// rows that must pass though they look odd: RFC 4475's valid messages spell them so).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "drivers/sip/sip_request_fields.h"

namespace {

trellis::RequestFields Plain() {
  trellis::RequestFields r;
  r.method = "INVITE";
  r.uri = "sip:95500@127.0.0.1";
  r.to = {"<sip:95500@127.0.0.1>"};
  r.from = {"\"Caller\" <sip:13800138000@127.0.0.1>;tag=1"};
  r.callId = {"abc@127.0.0.1"};
  r.cseq = {"1 INVITE"};
  r.maxForwards = {"70"};
  r.contentLength = {"10"};
  r.contentType = "application/sdp";
  r.bodySize = 10;
  return r;
}

struct FieldCase {
  const char* name;
  std::function<void(trellis::RequestFields&)> change;
  int expected;  // 0: let through
};

class RequestFieldsTest : public ::testing::TestWithParam<FieldCase> {};

TEST_P(RequestFieldsTest, GivesTheStatusOfTheRow) {
  trellis::RequestFields r = Plain();
  GetParam().change(r);
  const std::optional<trellis::Refusal> refusal = trellis::RefusalOf(r);
  EXPECT_EQ(refusal ? refusal->code : 0, GetParam().expected) << (refusal ? refusal->reason : "");
}

INSTANTIATE_TEST_SUITE_P(
    Sip, RequestFieldsTest,
    ::testing::Values(
        FieldCase{"Plain", [](auto&) {}, 0},
        FieldCase{"FoldedCSeqWithLeadingZeros", [](auto& r) { r.cseq = {"0009\r\n  INVITE"}; }, 0},
        FieldCase{"EscapedQuotesInDisplayName", [](auto& r) { r.from = {R"("J R \\\"" <sip:j@e>;tag=9)"}; }, 0},
        FieldCase{"UnquotedTokenDisplayName", [](auto& r) { r.from = {"token1~` token2'+_ <sip:m@e>;tag=x"}; }, 0},
        FieldCase{"BareAddrSpec", [](auto& r) { r.to = {"sip:user@example.com;tag=2"}; }, 0},
        FieldCase{"QuestionMarkInUserPart", [](auto& r) { r.uri = "sip:crazy?,/;;*@example.com"; }, 0},
        FieldCase{"BodyLongerThanItsLength", [](auto& r) { r.bodySize = 20; }, 0},
        FieldCase{"NoToHeader", [](auto& r) { r.to.clear(); }, 400},
        FieldCase{"TwoCallIds", [](auto& r) { r.callId.push_back("other"); }, 400},
        FieldCase{"TwoContentLengths", [](auto& r) { r.contentLength.push_back("5"); }, 400},
        FieldCase{"CSeqBeyond2To31", [](auto& r) { r.cseq = {"2147483648 INVITE"}; }, 400},
        FieldCase{"CSeqOfAnotherMethod", [](auto& r) { r.cseq = {"1 OPTIONS"}; }, 400},
        FieldCase{"MaxForwards256", [](auto& r) { r.maxForwards = {"256"}; }, 400},
        FieldCase{"LengthBeyondTheDatagram", [](auto& r) { r.contentLength = {"11"}; }, 400},
        FieldCase{"NegativeLength", [](auto& r) { r.contentLength = {"-1"}; }, 400},
        FieldCase{"UnclosedQuote", [](auto& r) { r.to = {"\"Mr. J. User <sip:j@e>"}; }, 400},
        FieldCase{"SpaceInsideBrackets", [](auto& r) { r.to = {"\"W\" < sip:t@e >"}; }, 400},
        FieldCase{"CommaInUnquotedName", [](auto& r) { r.to = {"Watson, Thomas <sip:t@e>"}; }, 400},
        FieldCase{"DateNotInGmt", [](auto& r) { r.date = {"Fri, 01 Jan 2010 16:00:00 EST"}; }, 400},
        FieldCase{"HeadersInRequestUri", [](auto& r) { r.uri = "sip:u@example.com?Route=%3Csip:e%3E"; }, 400},
        FieldCase{"OtherScheme", [](auto& r) { r.uri = "nobodyKnowsThisScheme:opaque"; }, 416},
        FieldCase{"RequireOfAnExtension", [](auto& r) { r.require = {"nothingSupportsThis"}; }, 420},
        FieldCase{"AcceptsSdpAmongOthers", [](auto& r) { r.accept = {"text/plain, application/SDP;level=1"}; }, 0},
        FieldCase{"AcceptsAnything", [](auto& r) { r.accept = {"*/*"}; }, 0},
        FieldCase{"AcceptsNoSdp", [](auto& r) { r.accept = {"text/nobodyKnowsThis"}; }, 406},
        FieldCase{"NotSdp", [](auto& r) { r.contentType = "application/unknownformat"; }, 415}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RequestFields, RequireIsListedInUnsupported) {
  trellis::RequestFields r = Plain();
  r.require = {"a, b", "c"};
  const std::optional<trellis::Refusal> refusal = trellis::RefusalOf(r);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->headers, "Unsupported: a, b, c\r\n");
}

TEST(RequestFields, AlgorithmQuotedOrNot) {
  EXPECT_EQ(trellis::AlgorithmOf("Digest username=\"a\", algorithm=MD5, qop=auth"), "MD5");
  EXPECT_EQ(trellis::AlgorithmOf("Digest ALGORITHM=\"SHA-256\""), "SHA-256");
  EXPECT_EQ(trellis::AlgorithmOf("Digest username=\"a\""), "");
  EXPECT_EQ(trellis::AlgorithmOf("Digest algorithm=\"MD5"), "MD5");
}

}  // namespace
