// SDP as peers write it: what the decoder keeps of an offer, which audio stream, codec and event
// type the driver takes from it, the answer and offer texts it writes, and the way back: our own
// texts decoded again must say what we chose.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "drivers/sip/sdp_answer.h"

namespace {

using namespace trellis;

// Rows are written with LF; SIP carries CR LF.
std::string Crlf(const std::string& text) {
  // Each '\n' gets a '\r' put in front of it without a look at what came before, so "a\nb" becomes
  // "a\r\nb". Pass in LF text only: text that has been through here once would come out with
  // "\r\r\n".
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Passes pointer and length, as the decoder takes them, so the text need not end in a NUL. The
// result is nullopt when the decoder refuses the text as a whole.
std::optional<SessionDescription> Parse(const std::string& text) {
  return ParseSdp(text.data(), text.size());
}

// The switch has no default, so a compiler that warns about unhandled enumerators will point here
// when a Direction is added. The "?" after it is reached only by a value outside the four.
const char* DirectionText(Direction direction) {
  switch (direction) {
    case Direction::kInactive: return "inactive";
    case Direction::kRecvOnly: return "recvonly";
    case Direction::kSendOnly: return "sendonly";
    case Direction::kSendRecv: return "sendrecv";
  }
  return "?";
}

// One media as a line: "audio 6000 RTP/AVP @127.0.0.1 sendrecv: 0 PCMU/8000, 101
// telephone-event/8000 [0-15]".
std::string Describe(const MediaDescription& media) {
  // An empty address leaves a bare "@" before the direction, which is how the expected rows show a
  // media without any connection address: "audio 1 RTP/AVP @ sendrecv: ...".
  std::string text = media.name + " " + std::to_string(media.port) + " " + media.proto + " @" +
                     media.address + " " + DirectionText(media.direction) + ":";
  // The first format follows the colon after a space and later ones after ", ". A media without
  // formats therefore ends in the colon itself, with no trailing space.
  const char* separator = " ";
  for (const OfferedFormat& format : media.formats) {
    text += separator;
    separator = ", ";
    // A negative payload type marks a format token that is no RTP type, and is left out: token
    // "t38" prints as "t38/0", while a real type 97 of which nothing is known prints as "97 /0".
    // The two cases stay apart in the expected texts.
    if (format.payloadType >= 0) text += std::to_string(format.payloadType) + " ";
    text += format.name + "/" + std::to_string(format.rate);
    // Parameters show in brackets only when there are some, so an fmtp line that was lost or
    // attached to the wrong format changes the text and fails the row.
    if (!format.params.empty()) text += " [" + format.params + "]";
  }
  return text;
}

// Lines keep the order of the m= lines, so comparing the vectors also checks the order and the
// count of the media. A description without media gives an empty vector.
std::vector<std::string> DescribeAll(const SessionDescription& description) {
  std::vector<std::string> lines;
  for (const MediaDescription& media : description.media) lines.push_back(Describe(media));
  return lines;
}

// ---- Offers that peers send ----

const std::string kSippOffer = Crlf(
    "v=0\n"
    "o=user1 53655765 2353687637 IN IP4 127.0.0.1\n"
    "s=-\n"
    "c=IN IP4 127.0.0.1\n"
    "t=0 0\n"
    "m=audio 6000 RTP/AVP 0 8 101\n"
    "a=rtpmap:0 PCMU/8000\n"
    "a=rtpmap:8 PCMA/8000\n"
    "a=rtpmap:101 telephone-event/8000\n"
    "a=fmtp:101 0-11,16\n");

// The rtpmap lines name 102 before 101, but the m= line lists 101 first. The decoded order must
// follow the m= line, since that is the peer's order of preference. The G.711 types come fourth
// and fifth, behind three codecs that are passed over, and only one of the two event types runs at
// 8000 Hz.
const std::string kBaresipOffer = Crlf(
    "v=0\n"
    "o=- 1184410617 4166297397 IN IP4 192.168.1.20\n"
    "s=-\n"
    "c=IN IP4 192.168.1.20\n"
    "t=0 0\n"
    "m=audio 10000 RTP/AVP 96 97 9 0 8 101 102\n"
    "b=AS:205\n"
    "a=rtpmap:96 opus/48000/2\n"
    "a=fmtp:96 stereo=1;sprop-stereo=1\n"
    "a=rtpmap:97 L16/48000/2\n"
    "a=rtpmap:9 G722/8000\n"
    "a=rtpmap:0 PCMU/8000\n"
    "a=rtpmap:8 PCMA/8000\n"
    "a=rtpmap:102 telephone-event/48000\n"
    "a=rtpmap:101 telephone-event/8000\n"
    "a=fmtp:101 0-15\n"
    "a=rtcp-rsize\n"
    "a=ptime:20\n"
    "a=sendrecv\n"
    "a=label:1\n"
    "a=ssrc:1234567 cname:abc@192.168.1.20\n");

// Events sit on 96 here instead of the usual 101, so code that assumes a fixed number for them
// fails on this offer.
const std::string kEventOn96Offer = Crlf(
    "v=0\n"
    "o=- 20518 0 IN IP4 10.0.0.5\n"
    "s=SDP data\n"
    "c=IN IP4 10.0.0.5\n"
    "t=0 0\n"
    "m=audio 4000 RTP/AVP 8 96\n"
    "a=rtpmap:8 PCMA/8000\n"
    "a=rtpmap:96 telephone-event/8000\n"
    "a=fmtp:96 0-15\n"
    "a=ptime:20\n");

// There is no G.711 in this offer. The telephone-event type alone must not make the stream
// acceptable.
const std::string kG729Offer = Crlf(
    "v=0\n"
    "o=- 1 1 IN IP4 10.0.0.7\n"
    "s=-\n"
    "c=IN IP4 10.0.0.7\n"
    "t=0 0\n"
    "m=audio 5004 RTP/AVP 18 101\n"
    "a=rtpmap:18 G729/8000\n"
    "a=fmtp:18 annexb=no\n"
    "a=rtpmap:101 telephone-event/8000\n");

// Types 8, 0 and 34 have no rtpmap and take their names from the static table. Type 101 has no
// fmtp, so an answer to this offer has to supply an event list of its own.
const std::string kAudioVideoOffer = Crlf(
    "v=0\n"
    "o=- 3 3 IN IP4 192.0.2.44\n"
    "s=-\n"
    "c=IN IP4 192.0.2.44\n"
    "t=0 0\n"
    "m=audio 7078 RTP/AVP 8 0 101\n"
    "a=rtpmap:101 telephone-event/8000\n"
    "m=video 9078 RTP/AVP 99 34\n"
    "a=rtpmap:99 H264/90000\n"
    "a=fmtp:99 profile-level-id=42801F\n");

// A re-INVITE putting us on hold, each way peers do it.
std::string HoldOffer(const char* address, const char* direction) {
  // The first piece is a std::string so that each following + joins text; a literal plus a const
  // char* would not compile. Crlf runs once over the finished text, so the address and direction
  // are passed without line ends. Type 8 has no rtpmap and 101 no fmtp.
  return Crlf(std::string("v=0\n"
                          "o=- 5 6 IN IP4 192.0.2.9\n"
                          "s=-\n"
                          "c=IN IP4 ") +
              address + "\nt=0 0\nm=audio 8000 RTP/AVP 8 101\n" +
              "a=rtpmap:101 telephone-event/8000\na=" + direction + "\n");
}

// ---- Decoding ----

struct ParseRow {
  // Goes to SCOPED_TRACE, so a failure names its row.
  const char* name;
  std::string text;
  // An empty vector is not the same as nullopt: "no media at all" decodes well into zero media,
  // while "not SDP" does not decode.
  std::optional<std::vector<std::string>> media;  // nullopt: the text is refused
};

// Zero or negative times gives an empty string. The text must bring its own line end if the copies
// are to be separate lines.
std::string Repeat(const std::string& text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

// Each number has a space in front, the first too, so the list can be put straight after
// "RTP/AVP": FormatList(0, 3) gives " 0 1 2".
std::string FormatList(int first, int count) {
  std::string list;
  for (int i = 0; i < count; ++i) list += " " + std::to_string(first + i);
  return list;
}

// Decoding keeps more than the driver can use, such as video, IPv6 addresses and unknown codecs.
// Turning those down is the business of Negotiate, and the two are tested apart.
TEST(SdpParseTest, KeepsWhatTheDriverNeeds) {
  const std::vector<ParseRow> rows = {
      {"sipp offer", kSippOffer,
       std::vector<std::string>{"audio 6000 RTP/AVP @127.0.0.1 sendrecv: 0 PCMU/8000, 8 PCMA/8000, "
                                "101 telephone-event/8000 [0-11,16]"}},
      {"LF line ends", "v=0\nc=IN IP4 10.1.1.1\nm=audio 1000 RTP/AVP 8\n",
       std::vector<std::string>{"audio 1000 RTP/AVP @10.1.1.1 sendrecv: 8 PCMA/8000"}},
      {"no line end after the last line", "v=0\r\nc=IN IP4 10.1.1.1\r\nm=audio 1000 RTP/AVP 8",
       std::vector<std::string>{"audio 1000 RTP/AVP @10.1.1.1 sendrecv: 8 PCMA/8000"}},
      {"baresip offer with many codecs", kBaresipOffer,
       std::vector<std::string>{
           "audio 10000 RTP/AVP @192.168.1.20 sendrecv: 96 opus/48000 [stereo=1;sprop-stereo=1], "
           "97 L16/48000, 9 G722/8000, 0 PCMU/8000, 8 PCMA/8000, 101 telephone-event/8000 [0-15], "
           "102 telephone-event/48000"}},
      {"audio and video", kAudioVideoOffer,
       std::vector<std::string>{
           "audio 7078 RTP/AVP @192.0.2.44 sendrecv: 8 PCMA/8000, 0 PCMU/8000, "
           "101 telephone-event/8000",
           "video 9078 RTP/AVP @192.0.2.44 sendrecv: 99 H264/90000 [profile-level-id=42801F], "
           "34 H263/90000"}},
      {"session address for media without their own",
       "v=0\nc=IN IP4 10.0.0.1\nm=audio 1 RTP/AVP 0\nm=audio 2 RTP/AVP 0\nc=IN IP4 10.0.0.2\n"
       "m=audio 3 RTP/AVP 0\n",
       std::vector<std::string>{"audio 1 RTP/AVP @10.0.0.1 sendrecv: 0 PCMU/8000",
                                "audio 2 RTP/AVP @10.0.0.2 sendrecv: 0 PCMU/8000",
                                "audio 3 RTP/AVP @10.0.0.1 sendrecv: 0 PCMU/8000"}},
      {"no session address", "v=0\nm=audio 1 RTP/AVP 0\nc=IN IP4 10.0.0.2\nm=audio 2 RTP/AVP 0\n",
       std::vector<std::string>{"audio 1 RTP/AVP @10.0.0.2 sendrecv: 0 PCMU/8000",
                                "audio 2 RTP/AVP @ sendrecv: 0 PCMU/8000"}},
      {"session direction for media without their own",
       "v=0\nc=IN IP4 10.0.0.1\na=sendonly\nm=audio 1 RTP/AVP 0\nm=audio 2 RTP/AVP 0\n"
       "a=inactive\nm=audio 3 RTP/AVP 0\na=sendrecv\n",
       std::vector<std::string>{"audio 1 RTP/AVP @10.0.0.1 sendonly: 0 PCMU/8000",
                                "audio 2 RTP/AVP @10.0.0.1 inactive: 0 PCMU/8000",
                                "audio 3 RTP/AVP @10.0.0.1 sendrecv: 0 PCMU/8000"}},
      {"recvonly", HoldOffer("10.0.0.1", "recvonly"),
       std::vector<std::string>{"audio 8000 RTP/AVP @10.0.0.1 recvonly: 8 PCMA/8000, "
                                "101 telephone-event/8000"}},
      {"multicast address with its TTL", "v=0\nc=IN IP4 224.2.1.1/127/3\nm=audio 1 RTP/AVP 8\n",
       std::vector<std::string>{"audio 1 RTP/AVP @224.2.1.1 sendrecv: 8 PCMA/8000"}},
      {"IPv6 address kept as text", "v=0\nc=IN IP6 2001:db8::1\nm=audio 1 RTP/AVP 8\n",
       std::vector<std::string>{"audio 1 RTP/AVP @2001:db8::1 sendrecv: 8 PCMA/8000"}},
      {"connection line without an address or of another network",
       "v=0\nc=IN IP4 10.0.0.1\nm=audio 1 RTP/AVP 8\nc=IN IP4\nm=audio 2 RTP/AVP 8\n"
       "c=XX IP4 1.1.1.1\n",
       std::vector<std::string>{"audio 1 RTP/AVP @10.0.0.1 sendrecv: 8 PCMA/8000",
                                "audio 2 RTP/AVP @10.0.0.1 sendrecv: 8 PCMA/8000"}},
      {"port with a count", "v=0\nm=audio 49170/2 RTP/AVP 8\n",
       std::vector<std::string>{"audio 49170 RTP/AVP @ sendrecv: 8 PCMA/8000"}},
      {"highest port", "v=0\nm=audio 65535 RTP/AVP 8\n",
       std::vector<std::string>{"audio 65535 RTP/AVP @ sendrecv: 8 PCMA/8000"}},
      {"static types take their names", "v=0\nm=audio 1 RTP/AVP 0 3 8 9 13 18 6\n",
       std::vector<std::string>{"audio 1 RTP/AVP @ sendrecv: 0 PCMU/8000, 3 GSM/8000, "
                                "8 PCMA/8000, 9 G722/8000, 13 CN/8000, 18 G729/8000, "
                                "6 DVI4/16000"}},
      {"dynamic type without rtpmap", "v=0\nm=audio 1 RTP/AVP 97\n",
       std::vector<std::string>{"audio 1 RTP/AVP @ sendrecv: 97 /0"}},
      {"rtpmap names as written, without a rate",
       "v=0\nm=audio 1 RTP/AVP 97 98 9\na=rtpmap:97 pcma/8000\na=rtpmap:98 iLBC\n"
       "a=rtpmap:9 G722\n",
       std::vector<std::string>{"audio 1 RTP/AVP @ sendrecv: 97 pcma/8000, 98 iLBC/0, 9 G722/0"}},
      {"rtpmap and fmtp of types not listed",
       "v=0\na=rtpmap:8 G729/8000\nm=audio 1 RTP/AVP 8\na=rtpmap:0 G729/8000\na=fmtp:101 0-15\n"
       "a=rtpmap:x G729/8000\na=rtpmap:8\n",
       std::vector<std::string>{"audio 1 RTP/AVP @ sendrecv: 8 PCMA/8000"}},
      {"attributes belong to their own media",
       "v=0\nm=audio 1 RTP/AVP 101\na=rtpmap:101 telephone-event/8000\nm=audio 2 RTP/AVP 101\n",
       std::vector<std::string>{"audio 1 RTP/AVP @ sendrecv: 101 telephone-event/8000",
                                "audio 2 RTP/AVP @ sendrecv: 101 /0"}},
      {"unknown and odd lines skipped",
       "v=0\nhello\n\nb=AS:64\nk=prompt\nz=0 0\nx\n=x\na=tool:x\na=\nm=audio 1 RTP/AVP 8\ni=audio\n"
       "a=rtcp:2 IN IP4 1.1.1.1\na=silenceSupp:off - - - -\n",
       std::vector<std::string>{"audio 1 RTP/AVP @ sendrecv: 8 PCMA/8000"}},
      {"tabs and extra spaces between fields", "v=0\nm=audio\t 1  RTP/AVP   8\t0 \n",
       std::vector<std::string>{"audio 1 RTP/AVP @ sendrecv: 8 PCMA/8000, 0 PCMU/8000"}},
      {"other transports keep their format tokens",
       "v=0\nm=image 0 udptl t38\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\n",
       std::vector<std::string>{"image 0 udptl @ sendrecv: t38/0",
                                "application 9 UDP/DTLS/SCTP @ sendrecv: webrtc-datachannel/0"}},
      {"payload type above 127 is only a token", "v=0\nm=audio 1 RTP/AVP 128 8\n",
       std::vector<std::string>{"audio 1 RTP/AVP @ sendrecv: 128/0, 8 PCMA/8000"}},
      {"media line without formats", "v=0\nm=audio 1 RTP/AVP\n",
       std::vector<std::string>{"audio 1 RTP/AVP @ sendrecv:"}},
      {"no media at all", "v=0\no=- 1 1 IN IP4 1.1.1.1\ns=-\n", std::vector<std::string>{}},
      {"not SDP", "o=- 1 1 IN IP4 1.1.1.1\nv=0\n", std::nullopt},
      {"empty text", "", std::nullopt},
      {"another version", "v=1\nm=audio 1 RTP/AVP 8\n", std::nullopt},
      {"media line alone", "v=0\nm=audio\n", std::nullopt},
      {"media line without a proto", "v=0\nm=audio 1234\n", std::nullopt},
      {"port above 65535", "v=0\nm=audio 65536 RTP/AVP 8\n", std::nullopt},
      {"port not a number", "v=0\nm=audio abc RTP/AVP 8\n", std::nullopt},
      {"negative port", "v=0\nm=audio -1 RTP/AVP 8\n", std::nullopt},
      {"port with an empty number", "v=0\nm=audio /2 RTP/AVP 8\n", std::nullopt},
      {"huge port", "v=0\nm=audio 99999999999999999999 RTP/AVP 8\n", std::nullopt},
      {"malformed media after good ones", "v=0\nm=audio 1 RTP/AVP 8\nm=video x RTP/AVP 31\n",
       std::nullopt},
  };
  for (const ParseRow& row : rows) {
    SCOPED_TRACE(row.name);
    const std::optional<SessionDescription> description = Parse(row.text);
    // Has to be an ASSERT: the lines below dereference both optionals once one is set. A mismatch
    // ends the whole test, so later rows do not run.
    ASSERT_EQ(description.has_value(), row.media.has_value());
    // For a refused text both sides are empty by now and there is nothing more to compare.
    if (description) {
      EXPECT_EQ(DescribeAll(*description), *row.media);
    }
  }
}

// Sixteen media are kept; a seventeenth makes the text one the driver cannot answer (an answer
// lists every offered m= line), so it is refused.
TEST(SdpParseTest, KeepsSixteenMediaOfSixtyFourFormats) {
  // Three lines for each media, so the last one kept can be checked for its own address and
  // direction as well as for its presence.
  const std::string media = "m=audio 1 RTP/AVP 8\nc=IN IP4 10.0.0.1\na=recvonly\n";
  const std::optional<SessionDescription> description = Parse("v=0\n" + Repeat(media, 16));
  ASSERT_TRUE(description);
  ASSERT_EQ(description->media.size(), 16u);
  // Index 15 is the last media that fits. Its c= and a= lines come after the limit is reached and
  // must still be applied to it.
  EXPECT_EQ(Describe(description->media[15]), "audio 1 RTP/AVP @10.0.0.1 recvonly: 8 PCMA/8000");
  // Too many media refuse the text, whereas too many formats, tested below, are only cut off.
  EXPECT_FALSE(Parse("v=0\n" + Repeat(media, 17)));

  // FormatList(0, 65) lists types 0 to 64, one more than is kept. Type 64 falls off the end, and
  // its rtpmap then names a type that is not in the list.
  const std::optional<SessionDescription> many =
      Parse("v=0\nm=audio 1 RTP/AVP" + FormatList(0, 65) + "\na=rtpmap:64 dropped/8000\n");
  ASSERT_TRUE(many);
  ASSERT_EQ(many->media[0].formats.size(), 64u);
  // Entry 64 of the list is type 63, since counting starts at 0. This shows that the surplus is
  // dropped from the end and not from the front.
  EXPECT_EQ(many->media[0].formats.back().payloadType, 63);
  // The rtpmap of the dropped type must not end up on a format that was kept, for instance on the
  // last one.
  for (const OfferedFormat& format : many->media[0].formats) EXPECT_NE(format.name, "dropped");
}

TEST(SdpParseTest, NeverReadsPastTheLength) {
  // The added m= line starts exactly where the sipp offer ends, so the length passed in is all
  // that separates one media from two.
  const std::string text = kSippOffer + "m=video 9 RTP/AVP 31\n";
  // Without its last line the text is the sipp offer; a copy without a NUL lets ASan see overruns.
  const std::vector<char> bytes(text.begin(), text.end());
  const std::optional<SessionDescription> whole = ParseSdp(bytes.data(), bytes.size());
  // Same buffer, shorter length. The bytes after it are a valid m= line, so a decoder that read on
  // would report a second media instead of just failing.
  const std::optional<SessionDescription> cut = ParseSdp(bytes.data(), kSippOffer.size());
  ASSERT_TRUE(whole && cut);
  EXPECT_EQ(whole->media.size(), 2u);
  EXPECT_EQ(cut->media.size(), 1u);
  // The next byte in the buffer is the '0' that would complete "v=0". A decoder that looked beyond
  // the two bytes given would take the version line as good.
  EXPECT_FALSE(ParseSdp(bytes.data(), 2));  // "v="
  // A null pointer with length 0 has to be refused like any empty text, without being read.
  EXPECT_FALSE(ParseSdp(nullptr, 0));
}

// ---- Choosing the stream ----

struct Choice {
  // Counts all m= lines of the offer from 0, refused ones and other kinds included. The answer
  // needs this position, as it lists a line for each offered one.
  size_t mediaIndex;
  Codec codec;
  int codecPayloadType;
  // -1 when the stream carries no events we can take; a call without them is still accepted.
  int eventPayloadType;
  std::string remoteAddress;
  uint16_t remotePort;
  // Seen from our side, so it mirrors what the peer wrote: an offer with a=sendonly gives
  // kRecvOnly here.
  Direction localDirection;
};

// Also used for answers from the far end, in which case the field called offer holds the answer
// text.
struct NegotiateRow {
  const char* name;
  std::string offer;
  std::optional<Choice> choice;  // nullopt: the call is refused with 488
};

// The session lines every offer has, before the lines a row is about.
std::string Sdp(const std::string& body) {
  // There is no c= line in here. A row has to bring one in its body, on session level before the
  // first m= line or below a media, unless the missing address is the point. The body uses LF, as
  // Crlf runs over it.
  return Crlf("v=0\no=- 1 1 IN IP4 10.0.0.1\ns=-\nt=0 0\n" + body);
}

// Feeds two tests: one checks the choice itself, the other writes an answer for each accepted row
// and reads it back. A row added here is covered by both, and so must hold in both directions.
std::vector<NegotiateRow> NegotiateRows() {
  const Direction kSendRecv = Direction::kSendRecv, kRecvOnly = Direction::kRecvOnly;
  const Direction kSendOnly = Direction::kSendOnly, kInactive = Direction::kInactive;
  // A stream is taken when it is audio with a port other than 0, a plain RTP profile (AVP or
  // AVPF), a strict dotted IPv4 address and G.711 at 8000 Hz. The first such stream wins, and in
  // it the first G.711 type of the m= line: "18 8 0" gives 8. Events need 8000 Hz and a dynamic
  // type, so 102 at 48000 Hz or an rtpmap on 13 leaves -1.
  return {
      {"sipp: PCMU first, events on 101", kSippOffer,
       Choice{0, Codec::kPcmu, 0, 101, "127.0.0.1", 6000, kSendRecv}},
      {"baresip: PCMU is the first G.711, events at 8000 Hz", kBaresipOffer,
       Choice{0, Codec::kPcmu, 0, 101, "192.168.1.20", 10000, kSendRecv}},
      {"events on 96", kEventOn96Offer,
       Choice{0, Codec::kPcma, 8, 96, "10.0.0.5", 4000, kSendRecv}},
      {"G729 only", kG729Offer, std::nullopt},
      {"audio with video", kAudioVideoOffer,
       Choice{0, Codec::kPcma, 8, 101, "192.0.2.44", 7078, kSendRecv}},
      {"hold by sendonly", HoldOffer("192.0.2.9", "sendonly"),
       Choice{0, Codec::kPcma, 8, 101, "192.0.2.9", 8000, kRecvOnly}},
      {"recvonly", HoldOffer("192.0.2.9", "recvonly"),
       Choice{0, Codec::kPcma, 8, 101, "192.0.2.9", 8000, kSendOnly}},
      {"inactive", HoldOffer("192.0.2.9", "inactive"),
       Choice{0, Codec::kPcma, 8, 101, "192.0.2.9", 8000, kInactive}},
      {"hold by 0.0.0.0", HoldOffer("0.0.0.0", "sendrecv"),
       Choice{0, Codec::kPcma, 8, 101, "0.0.0.0", 8000, kRecvOnly}},
      {"hold by 0.0.0.0 and sendonly", HoldOffer("0.0.0.0", "sendonly"),
       Choice{0, Codec::kPcma, 8, 101, "0.0.0.0", 8000, kRecvOnly}},
      {"0.0.0.0 and recvonly", HoldOffer("0.0.0.0", "recvonly"),
       Choice{0, Codec::kPcma, 8, 101, "0.0.0.0", 8000, kInactive}},
      {"session direction with the media's own address",
       Sdp("c=IN IP4 0.0.0.0\na=sendonly\nm=audio 4000 RTP/AVP 8\nc=IN IP4 10.2.2.2\n"),
       Choice{0, Codec::kPcma, 8, -1, "10.2.2.2", 4000, kRecvOnly}},
      {"media direction over the session's",
       Sdp("c=IN IP4 10.2.2.2\na=inactive\nm=audio 4000 RTP/AVP 8\na=sendrecv\n"),
       Choice{0, Codec::kPcma, 8, -1, "10.2.2.2", 4000, kSendRecv}},
      {"PCMA listed before PCMU", Sdp("c=IN IP4 10.2.2.2\nm=audio 4000 RTP/AVP 18 8 0\n"),
       Choice{0, Codec::kPcma, 8, -1, "10.2.2.2", 4000, kSendRecv}},
      {"G.711 on a dynamic type, by name",
       Sdp("c=IN IP4 10.2.2.2\nm=audio 4000 RTP/AVP 110 111\na=rtpmap:110 opus/48000/2\n"
           "a=rtpmap:111 pcmu/8000\n"),
       Choice{0, Codec::kPcmu, 111, -1, "10.2.2.2", 4000, kSendRecv}},
      {"a static type's own rate when its rtpmap has none",
       Sdp("c=IN IP4 10.2.2.2\nm=audio 4000 RTP/AVP 8\na=rtpmap:8 PCMA\n"),
       Choice{0, Codec::kPcma, 8, -1, "10.2.2.2", 4000, kSendRecv}},
      {"PCMA at another rate is not G.711",
       Sdp("c=IN IP4 10.2.2.2\nm=audio 4000 RTP/AVP 97\na=rtpmap:97 PCMA/16000\n"), std::nullopt},
      {"a dynamic type without rtpmap is nothing",
       Sdp("c=IN IP4 10.2.2.2\nm=audio 4000 RTP/AVP 97 101\n"), std::nullopt},
      {"events at 48000 Hz only",
       Sdp("c=IN IP4 10.2.2.2\nm=audio 4000 RTP/AVP 8 102\na=rtpmap:102 telephone-event/48000\n"),
       Choice{0, Codec::kPcma, 8, -1, "10.2.2.2", 4000, kSendRecv}},
      {"event name in capitals",
       Sdp("c=IN IP4 10.2.2.2\nm=audio 4000 RTP/AVP 8 127\na=rtpmap:127 TELEPHONE-EVENT/8000\n"),
       Choice{0, Codec::kPcma, 8, 127, "10.2.2.2", 4000, kSendRecv}},
      {"events on a static type are not taken",
       Sdp("c=IN IP4 10.2.2.2\nm=audio 4000 RTP/AVP 8 13\na=rtpmap:13 telephone-event/8000\n"),
       Choice{0, Codec::kPcma, 8, -1, "10.2.2.2", 4000, kSendRecv}},
      {"refused audio, then one we can take",
       Sdp("c=IN IP4 10.2.2.2\nm=audio 0 RTP/AVP 8\nm=audio 4002 RTP/AVP 0\n"),
       Choice{1, Codec::kPcmu, 0, -1, "10.2.2.2", 4002, kSendRecv}},
      {"video first, then audio",
       Sdp("c=IN IP4 10.2.2.2\nm=video 5000 RTP/AVP 8\nm=audio 4000 RTP/AVP 8\n"),
       Choice{1, Codec::kPcma, 8, -1, "10.2.2.2", 4000, kSendRecv}},
      {"secure audio, then plain audio",
       Sdp("c=IN IP4 10.2.2.2\nm=audio 4000 RTP/SAVP 8\nm=audio 4002 RTP/AVPF 8\n"),
       Choice{1, Codec::kPcma, 8, -1, "10.2.2.2", 4002, kSendRecv}},
      {"audio on IPv6 only", Sdp("c=IN IP6 2001:db8::1\nm=audio 4000 RTP/AVP 8\n"), std::nullopt},
      {"audio on a host name", Sdp("c=IN IP4 pbx.example.com\nm=audio 4000 RTP/AVP 8\n"),
       std::nullopt},
      {"audio without an address", Sdp("m=audio 4000 RTP/AVP 8\n"), std::nullopt},
      {"address with a fifth number", Sdp("c=IN IP4 10.2.2.2.2\nm=audio 4000 RTP/AVP 8\n"),
       std::nullopt},
      {"address number above 255", Sdp("c=IN IP4 10.2.2.256\nm=audio 4000 RTP/AVP 8\n"),
       std::nullopt},
      {"address with an empty number", Sdp("c=IN IP4 10..2.2\nm=audio 4000 RTP/AVP 8\n"),
       std::nullopt},
      {"address with a leading zero", Sdp("c=IN IP4 10.02.2.2\nm=audio 4000 RTP/AVP 8\n"),
       std::nullopt},
      {"address with three numbers", Sdp("c=IN IP4 10.2.2\nm=audio 4000 RTP/AVP 8\n"),
       std::nullopt},
      {"highest address", Sdp("c=IN IP4 255.255.255.255\nm=audio 4000 RTP/AVP 8\n"),
       Choice{0, Codec::kPcma, 8, -1, "255.255.255.255", 4000, kSendRecv}},
      {"audio refused by port 0 only", Sdp("c=IN IP4 10.2.2.2\nm=audio 0 RTP/AVP 8\n"),
       std::nullopt},
      {"no media", Sdp("c=IN IP4 10.2.2.2\n"), std::nullopt},
  };
}

// The ASSERT below returns from this helper only, not from the test that called it, so a loop over
// rows goes on with the next row. ASSERT macros also require the function to return void.
void ExpectChoice(const std::optional<Negotiated>& chosen, const std::optional<Choice>& expected) {
  ASSERT_EQ(chosen.has_value(), expected.has_value());
  // After the check above, no choice here means that none was expected, and the row has passed.
  if (!chosen) return;
  EXPECT_EQ(chosen->mediaIndex, expected->mediaIndex);
  EXPECT_EQ(chosen->codec, expected->codec);
  EXPECT_EQ(chosen->codecPayloadType, expected->codecPayloadType);
  EXPECT_EQ(chosen->eventPayloadType, expected->eventPayloadType);
  EXPECT_EQ(chosen->remoteAddress, expected->remoteAddress);
  EXPECT_EQ(chosen->remotePort, expected->remotePort);
  EXPECT_EQ(chosen->localDirection, expected->localDirection);
}

TEST(SdpNegotiateTest, ChoosesStreamCodecAndEvents) {
  for (const NegotiateRow& row : NegotiateRows()) {
    SCOPED_TRACE(row.name);
    const std::optional<SessionDescription> offer = Parse(row.offer);
    // Each offer must decode, those to be refused included. Otherwise a row could pass because the
    // decoder turned the text down and Negotiate would never be tested.
    ASSERT_TRUE(offer);
    ExpectChoice(Negotiate(*offer), row.choice);
  }
}

TEST(SdpNegotiateTest, NeverSendsToAHeldAddress) {
  for (const char* direction : {"sendrecv", "sendonly", "recvonly", "inactive"}) {
    const std::optional<Negotiated> chosen = Negotiate(*Parse(HoldOffer("0.0.0.0", direction)));
    ASSERT_TRUE(chosen) << direction;
    // The directions come out as receive only for sendrecv and sendonly, and as inactive for
    // recvonly and inactive. None of them sends.
    EXPECT_FALSE(chosen->sending()) << direction;
  }
}

// Descriptions built in code rather than parsed, with what a parse never gives.
TEST(SdpNegotiateTest, DescriptionsBuiltInCode) {
  SessionDescription offer;
  // The formats have neither name nor rate, so Negotiate has to know the static types by number
  // and cannot count on the decoder having filled them in.
  offer.media.push_back({"audio", "RTP/AVP", 4000, "10.0.0.3", Direction::kSendRecv,
                         {{18, "", 0, ""}, {8, "", 0, ""}, {0, "", 0, ""}}, {}});
  // Type 18 is passed over as it is not G.711, and 8 wins over 0 because it stands earlier in the
  // list.
  ExpectChoice(Negotiate(offer), Choice{0, Codec::kPcma, 8, -1, "10.0.0.3", 4000,
                                        Direction::kSendRecv});
  // Events on the codec's own type would turn every audio packet into a key.
  offer.media[0].formats = {{96, "PCMU", 8000, ""}, {96, "telephone-event", 8000, ""},
                            {97, "telephone-event", 8000, ""}};
  // The codec takes 96, so the first event entry, also on 96, is passed over and the one on 97 is
  // used.
  ExpectChoice(Negotiate(offer), Choice{0, Codec::kPcmu, 96, 97, "10.0.0.3", 4000,
                                        Direction::kSendRecv});
  // Name and rate would fit PCMA, but with -1 there is no number to put into RTP packets, so the
  // format cannot be chosen.
  offer.media[0].formats = {{-1, "PCMA", 8000, ""}};  // a token, not a payload type
  EXPECT_FALSE(Negotiate(offer));
}

// ---- Answers and offers ----

struct AnswerRow {
  const char* name;
  // AnswersOffers puts a complete SDP text here. The SRTP test puts only the media lines here and
  // adds the session lines when it parses the row.
  std::string offer;
  std::string answer;  // LF line ends here, CR LF in the text
};

TEST(SdpAnswerTest, AnswersOffers) {
  // The id 3800000000123, the version 2 and the address repeat the arguments of the BuildAnswer
  // call at the end of this test; change them together.
  const std::string head =
      "v=0\no=- 3800000000123 2 IN IP4 192.0.2.10\ns=-\nc=IN IP4 192.0.2.10\nt=0 0\n";
  // The chosen stream gets one codec, plus the event type if there is one. Each other stream stays
  // in its place with port 0, its own profile and its first format: "m=video 9078 RTP/AVP 99 34"
  // is answered by "m=video 0 RTP/AVP 99". An offered event list is repeated as it was, so 0-11,16
  // comes back unchanged; with no list, or one holding control characters, 0-16 is written.
  const std::vector<AnswerRow> rows = {
      {"sipp", kSippOffer,
       head + "m=audio 40000 RTP/AVP 0 101\na=rtpmap:0 PCMU/8000\n"
              "a=rtpmap:101 telephone-event/8000\na=fmtp:101 0-11,16\na=ptime:20\na=sendrecv\n"},
      {"events on 96 keep their list", kEventOn96Offer,
       head + "m=audio 40000 RTP/AVP 8 96\na=rtpmap:8 PCMA/8000\n"
              "a=rtpmap:96 telephone-event/8000\na=fmtp:96 0-15\na=ptime:20\na=sendrecv\n"},
      {"events without a list", kAudioVideoOffer,
       head + "m=audio 40000 RTP/AVP 8 101\na=rtpmap:8 PCMA/8000\n"
              "a=rtpmap:101 telephone-event/8000\na=fmtp:101 0-16\na=ptime:20\na=sendrecv\n"
              "m=video 0 RTP/AVP 99\n"},
      {"no events", Sdp("c=IN IP4 10.2.2.2\nm=audio 4000 RTP/AVP 0\n"),
       head + "m=audio 40000 RTP/AVP 0\na=rtpmap:0 PCMU/8000\na=ptime:20\na=sendrecv\n"},
      {"hold by sendonly", HoldOffer("192.0.2.9", "sendonly"),
       head + "m=audio 40000 RTP/AVP 8 101\na=rtpmap:8 PCMA/8000\n"
              "a=rtpmap:101 telephone-event/8000\na=fmtp:101 0-16\na=ptime:20\na=recvonly\n"},
      {"hold by 0.0.0.0", HoldOffer("0.0.0.0", "sendrecv"),
       head + "m=audio 40000 RTP/AVP 8 101\na=rtpmap:8 PCMA/8000\n"
              "a=rtpmap:101 telephone-event/8000\na=fmtp:101 0-16\na=ptime:20\na=recvonly\n"},
      {"inactive", HoldOffer("192.0.2.9", "inactive"),
       head + "m=audio 40000 RTP/AVP 8 101\na=rtpmap:8 PCMA/8000\n"
              "a=rtpmap:101 telephone-event/8000\na=fmtp:101 0-16\na=ptime:20\na=inactive\n"},
      {"every other stream refused in its place",
       Sdp("c=IN IP4 10.2.2.2\nm=video 5000 RTP/AVP 31 34\nm=audio 4000 RTP/SAVP 8\n"
           "m=audio 4002 RTP/AVPF 111 8\na=rtpmap:111 PCMA/8000\nm=image 6000 udptl t38\n"
           "m=audio 4004 RTP/AVP 0\n"),
       head + "m=video 0 RTP/AVP 31\nm=audio 0 RTP/SAVP 8\n"
              "m=audio 40000 RTP/AVPF 111\na=rtpmap:111 PCMA/8000\na=ptime:20\na=sendrecv\n"
              "m=image 0 udptl t38\nm=audio 0 RTP/AVP 0\n"},
      {"a refused stream without formats still lists one",
       Sdp("c=IN IP4 10.2.2.2\nm=audio 4000 RTP/AVP 8\nm=text 5000 RTP/AVP\n"),
       head + "m=audio 40000 RTP/AVP 8\na=rtpmap:8 PCMA/8000\na=ptime:20\na=sendrecv\n"
              "m=text 0 RTP/AVP 0\n"},
      {"an event list that is not text is not repeated",
       Sdp("c=IN IP4 10.2.2.2\nm=audio 4000 RTP/AVP 8 101\na=rtpmap:101 telephone-event/8000\n"
           "a=fmtp:101 0-15\x01\x7f,16\n"),
       head + "m=audio 40000 RTP/AVP 8 101\na=rtpmap:8 PCMA/8000\n"
              "a=rtpmap:101 telephone-event/8000\na=fmtp:101 0-16\na=ptime:20\na=sendrecv\n"},
  };
  for (const AnswerRow& row : rows) {
    SCOPED_TRACE(row.name);
    const std::optional<SessionDescription> offer = Parse(row.offer);
    ASSERT_TRUE(offer);
    const std::optional<Negotiated> chosen = Negotiate(*offer);
    // Only offers that can be accepted belong in this table, because an answer is built from a
    // choice.
    ASSERT_TRUE(chosen);
    // The whole text is compared, line order and line ends included, so any change in what
    // BuildAnswer writes has to be made in the rows too.
    EXPECT_EQ(BuildAnswer(*offer, *chosen, "192.0.2.10", 40000, 3800000000123u, 2),
              Crlf(row.answer));
  }
}

TEST(SdpAnswerTest, OfferText) {
  // The id is the largest unsigned 64-bit value. Printed through a signed type it would come out
  // as -1. No security settings are passed, and the offer is then plain, without a crypto line.
  EXPECT_EQ(BuildOffer("192.0.2.10", 40000, 18446744073709551615u, 0),
            Crlf("v=0\n"
                 "o=- 18446744073709551615 0 IN IP4 192.0.2.10\n"
                 "s=-\n"
                 "c=IN IP4 192.0.2.10\n"
                 "t=0 0\n"
                 "m=audio 40000 RTP/AVP 8 0 101\n"
                 "a=rtpmap:8 PCMA/8000\n"
                 "a=rtpmap:0 PCMU/8000\n"
                 "a=rtpmap:101 telephone-event/8000\n"
                 "a=fmtp:101 0-16\n"
                 "a=ptime:20\n"
                 "a=sendrecv\n"));
}

// ---- The way back ----

TEST(SdpRoundTripTest, OurOfferNegotiatesToPcmaAndEvents) {
  // The offer lists 8 before 0, so a reader that takes the first G.711 type arrives at PCMA, with
  // the events on 101.
  const std::string offer = BuildOffer("198.51.100.7", 30000, 1, 1);
  const std::optional<SessionDescription> parsed = Parse(offer);
  ASSERT_TRUE(parsed);
  ExpectChoice(Negotiate(*parsed), Choice{0, Codec::kPcma, 8, 101, "198.51.100.7", 30000,
                                          Direction::kSendRecv});
}

// Receiving only here means sending only there, and the other way round. The default covers
// sendrecv and inactive, which look the same from both ends.
Direction FarSide(Direction ours) {
  switch (ours) {
    case Direction::kRecvOnly: return Direction::kSendOnly;
    case Direction::kSendOnly: return Direction::kRecvOnly;
    default: return ours;
  }
}

// Every answer we write, read as the far end reads it, carries the stream we chose in the place
// of the offer's, with the same codec and event types and the direction seen from there.
TEST(SdpRoundTripTest, OurAnswersGiveBackTheChoice) {
  for (const NegotiateRow& row : NegotiateRows()) {
    // A refused offer gets no answer text, so these rows have nothing to read back.
    if (!row.choice) continue;
    SCOPED_TRACE(row.name);
    const std::optional<SessionDescription> offer = Parse(row.offer);
    ASSERT_TRUE(offer);
    const std::optional<Negotiated> chosen = Negotiate(*offer);
    ASSERT_TRUE(chosen);
    const std::string answer = BuildAnswer(*offer, *chosen, "198.51.100.7", 30002, 9, 9);
    const std::optional<SessionDescription> parsed = Parse(answer);
    ASSERT_TRUE(parsed);
    // Equal counts make the index comparable: the chosen stream sits at the same position in the
    // offer and in the answer.
    EXPECT_EQ(parsed->media.size(), offer->media.size());
    // Codec and event numbers must come back as the peer assigned them. In the row with pcmu on
    // 111 the answer uses 111, so AcceptAnswer has to go by name and rate and not by the numbers
    // that our own offers use.
    ExpectChoice(AcceptAnswer(*parsed),
                 Choice{chosen->mediaIndex, chosen->codec, chosen->codecPayloadType,
                        chosen->eventPayloadType, "198.51.100.7", 30002,
                        FarSide(chosen->localDirection)});
  }
}

// ---- Answers from the far end to our offer ----

TEST(SdpAcceptTest, ReadsAnswersToOurOffer) {
  // Directions are mirrored here as in an offer: a=recvonly from the far end leaves us sending
  // only. A ptime other than our 20 does not make an answer unusable, but port 0 or a codec
  // outside G.711 does.
  const std::vector<NegotiateRow> rows = {
      {"PCMU and events", Sdp("c=IN IP4 10.3.3.3\nm=audio 20000 RTP/AVP 0 101\n"
                              "a=rtpmap:101 telephone-event/8000\n"),
       Choice{0, Codec::kPcmu, 0, 101, "10.3.3.3", 20000, Direction::kSendRecv}},
      {"PCMA without events", Sdp("c=IN IP4 10.3.3.3\nm=audio 20000 RTP/AVP 8\na=ptime:30\n"),
       Choice{0, Codec::kPcma, 8, -1, "10.3.3.3", 20000, Direction::kSendRecv}},
      {"far end only receives", Sdp("c=IN IP4 10.3.3.3\nm=audio 20000 RTP/AVP 8\na=recvonly\n"),
       Choice{0, Codec::kPcma, 8, -1, "10.3.3.3", 20000, Direction::kSendOnly}},
      {"far end holds by 0.0.0.0", Sdp("c=IN IP4 0.0.0.0\nm=audio 20000 RTP/AVP 8\n"),
       Choice{0, Codec::kPcma, 8, -1, "0.0.0.0", 20000, Direction::kRecvOnly}},
      {"audio refused", Sdp("c=IN IP4 10.3.3.3\nm=audio 0 RTP/AVP 8\n"), std::nullopt},
      {"a codec we did not offer", Sdp("c=IN IP4 10.3.3.3\nm=audio 20000 RTP/AVP 18\n"),
       std::nullopt},
  };
  for (const NegotiateRow& row : rows) {
    SCOPED_TRACE(row.name);
    // An answer we cannot use is still well-formed SDP. The refusal has to come from AcceptAnswer.
    const std::optional<SessionDescription> answer = Parse(row.offer);
    ASSERT_TRUE(answer);
    ExpectChoice(AcceptAnswer(*answer), row.choice);
  }
}

// ---- SRTP keyed in the SDP ----

// Their key and ours, and the same in base64 as an independent encoder writes them.
const std::string kTheirKey = "0123456789abcdefghijklmnopqrst";
// The key has 30 bytes, the 16 byte key and 14 byte salt of this SRTP suite run together. As 30
// divides by 3, the base64 text is 40 characters without padding.
const std::string kTheirKey64 = "MDEyMzQ1Njc4OWFiY2RlZmdoaWprbG1ub3BxcnN0";
const std::string kOurKey = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123";
// Written out and not computed with Base64Encode, so a mistake shared by our encoder and decoder
// cannot cancel itself out in the tests.
const std::string kOurKey64 = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVowMTIz";

// The settings of our own side. The local key is filled in for each mode, even where no key may be
// used, so a plain result shows that the mode or the signalling decided it and not a missing key.
MediaSecurity Security(MediaEncryption mode, bool tls) {
  MediaSecurity s;
  s.mode = mode;
  s.secureSignalling = tls;
  s.localKey = kOurKey;
  return s;
}

struct SecurityRow {
  const char* name;
  std::string media;  // the m= line and what follows it
  MediaEncryption mode;
  // Whether the signalling is protected. SDES keys travel readable in the SDP, so without TLS they
  // are no secret.
  bool tls;
  // An unscoped enum inside the struct, which is why the rows write SecurityRow::kPlain. kPlain is
  // an accepted call without SRTP, kRefused no stream at all.
  enum { kRefused, kPlain, kEncrypted } outcome;
  // Rows that are refused or plain leave it out; the loop never gets to compare it for them.
  uint32_t tag = 0;  // of the line taken, when encrypted
};

TEST(SdpSrtpTest, TakesOnlyStreamsItMayAndCanKey) {
  using E = MediaEncryption;
  // Ends in a line feed so that it can follow an m= line directly. The row with a session
  // parameter cuts that last character off to add to the same line.
  const std::string crypto80 = "a=crypto:2 AES_CM_128_HMAC_SHA1_80 inline:" + kTheirKey64 + "\n";
  const std::string savp = "m=audio 4000 RTP/SAVP 8\n";
  const std::string avp = "m=audio 4000 RTP/AVP 8\n";
  // A secure profile needs a usable key, TLS and a mode other than off, or the stream is refused;
  // it never falls back to plain. A plain profile with a key is encrypted when all that holds, and
  // otherwise stays plain unless the mode is kRequired. A crypto line we cannot fully honour, with
  // an MKI, two keys or an unknown parameter, counts as no key. In the last row stream one has a
  // key but only codec 18, so the tag comes from stream two: 9.
  const std::vector<SecurityRow> rows = {
      {"SAVP on TLS, optional", savp + crypto80, E::kOptional, true, SecurityRow::kEncrypted, 2},
      {"SAVP on TLS, required", savp + crypto80, E::kRequired, true, SecurityRow::kEncrypted, 2},
      {"SAVPF keeps its keys too", "m=audio 4000 RTP/SAVPF 8\n" + crypto80, E::kOptional, true,
       SecurityRow::kEncrypted, 2},
      {"SAVP over UDP: keys in the clear are not taken", savp + crypto80, E::kOptional, false,
       SecurityRow::kRefused},
      {"SAVP with encryption off", savp + crypto80, E::kOff, true, SecurityRow::kRefused},
      {"best effort: AVP with a key", avp + crypto80, E::kOptional, true, SecurityRow::kEncrypted, 2},
      {"best effort with encryption off stays plain", avp + crypto80, E::kOff, true, SecurityRow::kPlain},
      {"best effort over UDP stays plain", avp + crypto80, E::kOptional, false, SecurityRow::kPlain},
      {"plain offer, optional", avp, E::kOptional, true, SecurityRow::kPlain},
      {"plain offer, required", avp, E::kRequired, true, SecurityRow::kRefused},
      {"required over UDP refuses even a keyed offer", savp + crypto80, E::kRequired, false,
       SecurityRow::kRefused},
      {"another suite only", savp + "a=crypto:1 AES_CM_128_HMAC_SHA1_32 inline:" + kTheirKey64 + "\n",
       E::kOptional, true, SecurityRow::kRefused},
      {"several suites, ours second (a softphone's list)",
       savp + "a=crypto:1 AES_CM_128_HMAC_SHA1_32 inline:" + kTheirKey64 + "\n" + crypto80 +
           "a=crypto:3 AEAD_AES_256_GCM inline:" + kTheirKey64 + "\n",
       E::kOptional, true, SecurityRow::kEncrypted, 2},
      {"suite name in small letters", savp + "a=crypto:7 aes_cm_128_hmac_sha1_80 inline:" + kTheirKey64 + "\n",
       E::kOptional, true, SecurityRow::kEncrypted, 7},
      {"a lifetime is fine", savp + "a=crypto:2 AES_CM_128_HMAC_SHA1_80 inline:" + kTheirKey64 + "|2^20\n",
       E::kOptional, true, SecurityRow::kEncrypted, 2},
      {"an MKI is not", savp + "a=crypto:2 AES_CM_128_HMAC_SHA1_80 inline:" + kTheirKey64 + "|2^20|1:4\n",
       E::kOptional, true, SecurityRow::kRefused},
      {"an MKI without lifetime", savp + "a=crypto:2 AES_CM_128_HMAC_SHA1_80 inline:" + kTheirKey64 + "|1:4\n",
       E::kOptional, true, SecurityRow::kRefused},
      {"two keys", savp + "a=crypto:2 AES_CM_128_HMAC_SHA1_80 inline:" + kTheirKey64 + ";inline:" + kTheirKey64 + "\n",
       E::kOptional, true, SecurityRow::kRefused},
      {"a session parameter", savp + crypto80.substr(0, crypto80.size() - 1) + " UNENCRYPTED_SRTP\n",
       E::kOptional, true, SecurityRow::kRefused},
      {"a key of 16 bytes", savp + "a=crypto:2 AES_CM_128_HMAC_SHA1_80 inline:MDEyMzQ1Njc4OWFiY2RlZg==\n",
       E::kOptional, true, SecurityRow::kRefused},
      {"a key that is not base64", savp + "a=crypto:2 AES_CM_128_HMAC_SHA1_80 inline:MDEy*zQ1Njc4OWFiY2RlZmdoaWprbG1ub3BxcnN0\n",
       E::kOptional, true, SecurityRow::kRefused},
      {"no inline: method", savp + "a=crypto:2 AES_CM_128_HMAC_SHA1_80 " + kTheirKey64 + "\n",
       E::kOptional, true, SecurityRow::kRefused},
      {"a tag that is not a number", savp + "a=crypto:x AES_CM_128_HMAC_SHA1_80 inline:" + kTheirKey64 + "\n",
       E::kOptional, true, SecurityRow::kRefused},
      {"a refused stream, then a keyed one",
       "m=audio 4000 RTP/SAVP 18\n" + crypto80 + "m=audio 4002 RTP/SAVP 0\n" +
           "a=crypto:9 AES_CM_128_HMAC_SHA1_80 inline:" + kTheirKey64 + "\n",
       E::kOptional, true, SecurityRow::kEncrypted, 9},
  };
  for (const SecurityRow& row : rows) {
    SCOPED_TRACE(row.name);
    const std::optional<SessionDescription> offer = Parse(Sdp("c=IN IP4 10.2.2.2\n" + row.media));
    // Bad crypto lines do not stop the decoding, so the refusals in this table are decisions of
    // Negotiate.
    ASSERT_TRUE(offer);
    const std::optional<Negotiated> chosen = Negotiate(*offer, Security(row.mode, row.tls));
    ASSERT_EQ(chosen.has_value(), row.outcome != SecurityRow::kRefused);
    if (!chosen) continue;
    // Encryption shows in srtp being set, not in the profile, because a best effort stream has
    // keys under RTP/AVP.
    ASSERT_EQ(chosen->srtp.has_value(), row.outcome == SecurityRow::kEncrypted);
    if (!chosen->srtp) continue;
    EXPECT_EQ(chosen->srtp->tag, row.tag);
    // Compared with the raw key, so the base64 must have been decoded on the way. For the row with
    // a lifetime this also shows that "|2^20" was split off before decoding.
    EXPECT_EQ(chosen->srtp->remote, kTheirKey);
    EXPECT_EQ(chosen->srtp->local, kOurKey);
  }
}

TEST(SdpSrtpTest, AnswerKeepsTheProfileAndAnswersTheTag) {
  // Id 5, version 6 and the address are the arguments of the BuildAnswer call below.
  const std::string head = "v=0\no=- 5 6 IN IP4 192.0.2.10\ns=-\nc=IN IP4 192.0.2.10\nt=0 0\n";
  const std::string audio = "a=rtpmap:8 PCMA/8000\na=ptime:20\na=sendrecv\n";
  // The tag is the peer's and the key is ours. The answer repeats tag 4 to say which offered line
  // was taken, while the key in it protects what we send.
  const std::string ours = "a=crypto:4 AES_CM_128_HMAC_SHA1_80 inline:" + kOurKey64 + "\n";
  const std::string theirs = "a=crypto:4 AES_CM_128_HMAC_SHA1_80 inline:" + kTheirKey64 + "\n";
  // The profile of the offer is kept in the answer. Best effort therefore stays RTP/AVP even
  // though the stream is encrypted, and only the crypto line tells the peer so.
  const std::vector<AnswerRow> rows = {
      {"SAVP", "m=audio 4000 RTP/SAVP 8\n" + theirs, head + "m=audio 40000 RTP/SAVP 8\n" + audio + ours},
      {"SAVPF", "m=audio 4000 RTP/SAVPF 8\n" + theirs, head + "m=audio 40000 RTP/SAVPF 8\n" + audio + ours},
      {"best effort stays AVP", "m=audio 4000 RTP/AVP 8\n" + theirs, head + "m=audio 40000 RTP/AVP 8\n" + audio + ours},
  };
  for (const AnswerRow& row : rows) {
    SCOPED_TRACE(row.name);
    const std::optional<SessionDescription> offer = Parse(Sdp("c=IN IP4 10.2.2.2\n" + row.offer));
    ASSERT_TRUE(offer);
    const std::optional<Negotiated> chosen = Negotiate(*offer, Security(MediaEncryption::kOptional, true));
    // Checks srtp as well, because without it the answer below would be a plain one and the
    // comparison would fail with a less clear message.
    ASSERT_TRUE(chosen && chosen->srtp);
    EXPECT_EQ(BuildAnswer(*offer, *chosen, "192.0.2.10", 40000, 5, 6), Crlf(row.answer));
  }
}

// Our offer under each setting, read by a far end that keys its answer with its own key, and
// that answer read back: both sides end up with each other's key.
TEST(SdpSrtpTest, OurOfferAndTheAnswerToItAgreeOnKeys) {
  struct Row {
    MediaEncryption mode;
    bool tls;
    const char* profile;  // of our offer
    bool keyed;
  };
  // Optional over TLS offers keys under RTP/AVP, so a peer that knows no SRTP can ignore the
  // crypto line and answer plain. Required uses RTP/SAVP, which leaves no such way out. Optional
  // without TLS offers no key at all.
  const Row rows[] = {
      {MediaEncryption::kOff, true, "RTP/AVP", false},
      {MediaEncryption::kOptional, false, "RTP/AVP", false},
      {MediaEncryption::kOptional, true, "RTP/AVP", true},
      {MediaEncryption::kRequired, true, "RTP/SAVP", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.profile) + (row.tls ? " tls" : " udp"));
    const MediaSecurity ourSide = Security(row.mode, row.tls);
    const std::string offerText = BuildOffer("198.51.100.7", 30000, 1, 1, ourSide);
    // The trailing CR LF is part of the search, so no further format may follow 101.
    EXPECT_NE(offerText.find(std::string("m=audio 30000 ") + row.profile + " 8 0 101\r\n"), std::string::npos)
        << offerText;
    // Compares whether the line was found with whether it should be there, so the unkeyed rows
    // also prove that our key is not written into the offer.
    EXPECT_EQ(offerText.find("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + kOurKey64 + "\r\n") != std::string::npos,
              row.keyed)
        << offerText;
    MediaSecurity farSide;
    // The far end would take a key in each row, so whether the call is encrypted depends on our
    // offer alone.
    farSide.mode = MediaEncryption::kOptional;
    farSide.secureSignalling = true;
    // Each side has a different local key. Mixing up local and remote anywhere on the way would
    // show in the checks at the end of the loop.
    farSide.localKey = kTheirKey;
    const std::optional<SessionDescription> offer = Parse(offerText);
    ASSERT_TRUE(offer);
    const std::optional<Negotiated> theirChoice = Negotiate(*offer, farSide);
    ASSERT_TRUE(theirChoice);
    ASSERT_EQ(theirChoice->srtp.has_value(), row.keyed);
    const std::optional<SessionDescription> answer =
        Parse(BuildAnswer(*offer, *theirChoice, "203.0.113.5", 5004, 2, 2));
    ASSERT_TRUE(answer);
    // Needs the same settings that the offer was built from: the answer holds only the far end's
    // key, and our own comes from ourSide.
    const std::optional<Negotiated> ours = AcceptAnswer(*answer, ourSide);
    ASSERT_TRUE(ours);
    ASSERT_EQ(ours->srtp.has_value(), row.keyed);
    if (!row.keyed) continue;
    EXPECT_EQ(theirChoice->srtp->remote, kOurKey);
    EXPECT_EQ(ours->srtp->remote, kTheirKey);
    EXPECT_EQ(ours->srtp->local, kOurKey);
  }
  // Under 必须 an answer without keys (or keyed under another tag) is no answer at all; under
  // 可选 a plain one is fine.
  const std::string plain = Sdp("c=IN IP4 10.3.3.3\nm=audio 20000 RTP/AVP 8\n");
  // A plain answer is turned down here even though its stream and codec are fine.
  EXPECT_FALSE(AcceptAnswer(*Parse(plain), Security(MediaEncryption::kRequired, true)));
  EXPECT_TRUE(AcceptAnswer(*Parse(plain), Security(MediaEncryption::kOptional, true)));
  // Our offers use tag 1, as the search for the crypto line above shows. Tag 5 answers a line that
  // was never offered, although suite and key are good.
  const std::string otherTag = Sdp("c=IN IP4 10.3.3.3\nm=audio 20000 RTP/SAVP 8\n"
                                   "a=crypto:5 AES_CM_128_HMAC_SHA1_80 inline:" + kTheirKey64 + "\n");
  EXPECT_FALSE(AcceptAnswer(*Parse(otherTag), Security(MediaEncryption::kRequired, true)));
}

TEST(SdpSrtpTest, Base64BothWays) {
  // The texts grow by one byte at a time, so each padding case comes up twice: lengths 1 and 4 end
  // in "==", 2 and 5 in "=", 3 and 6 in neither.
  const std::pair<const char*, const char*> known[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, coded] : known) {
    EXPECT_EQ(Base64Encode(plain), coded);
    // Compared with a filled optional: decoding the empty text succeeds and gives an empty string,
    // which is different from the nullopt of a bad text.
    EXPECT_EQ(Base64Decode(coded), std::optional<std::string>(plain)) << coded;
  }
  // The length is given because the first byte is a NUL, at which a string built from the pointer
  // alone would end. The 0xff checks that bytes above 127 survive where char is signed.
  EXPECT_EQ(Base64Decode(Base64Encode(std::string("\0\xff\x10", 3))), std::string("\0\xff\x10", 3));
  // In turn: a length that is not a multiple of 4, a lone character whose 6 bits make no byte,
  // data after padding, padding in front, a character outside the alphabet, a space, and a
  // character after '='.
  for (const char* bad : {"Zg=", "Z===", "Zg==Zg==", "=Zg=", "Zm9v!A==", "Zm 9v", "Zm9vYg=A"}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
  // The explicit length keeps the NUL inside the view. It has to be refused as a bad character and
  // not taken for the end of the text.
  EXPECT_FALSE(Base64Decode(std::string_view("Zm\0v", 4)));
}

}  // namespace
