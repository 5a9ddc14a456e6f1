#pragma once
// Offer and answer for the SIP driver's audio: SDP text decoded into what the driver needs,
// the choice of codec and telephone-event payload type, and the SDP text the driver sends.
// Plain code on text, tested and fuzzed without a network; the SIP stack only carries the
// bodies.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trellis {

enum class Codec { kPcmu, kPcma };
enum class Direction { kInactive, kRecvOnly, kSendOnly, kSendRecv };  // as the SDP attribute says

struct OfferedFormat {
  int payloadType = -1;
  std::string name;     // encoding name as written ("PCMA", "telephone-event", ...)
  uint32_t rate = 0;    // clock rate, 0 when unknown
  std::string params;   // fmtp parameters, may be empty
};

// One a=crypto line of a stream (SDES, RFC 4568). `key` holds the master key and salt when the
// suite is the one the driver speaks (AES_CM_128_HMAC_SHA1_80) and the line is one it can use:
// a single inline key of 30 bytes, an optional lifetime, no MKI and no session parameters.
// Otherwise it is empty and the line is only kept to be skipped.
struct CryptoLine {
  uint32_t tag = 0;
  std::string suite;
  std::string key;
};

inline constexpr size_t kSrtpKeyBytes = 30;  // 16-byte master key, 14-byte master salt
inline constexpr const char* kSrtpSuite = "AES_CM_128_HMAC_SHA1_80";

struct MediaDescription {
  std::string name;     // "audio", "video", ...
  std::string proto;    // "RTP/AVP", "RTP/SAVP", ...
  uint16_t port = 0;    // 0: the stream is refused or removed
  std::string address;  // connection address (media level, else session level), dotted text
  Direction direction = Direction::kSendRecv;
  std::vector<OfferedFormat> formats;  // in the order of the m= line
  std::vector<CryptoLine> crypto;      // at most 16, in their order
};

struct SessionDescription {
  std::vector<MediaDescription> media;
};

// 媒体加密: whether the audio goes as SRTP, keyed by SDES in the SDP. Keys travel in the SIP
// body, so they are only offered and accepted on a call whose signalling is TLS.
enum class MediaEncryption { kOff, kOptional, kRequired };

// What a call may do about encryption: the setting, whether its signalling is TLS, and the
// key of ours (kSrtpKeyBytes random bytes) that goes into our offer or answer.
struct MediaSecurity {
  MediaEncryption mode = MediaEncryption::kOff;
  bool secureSignalling = false;
  std::string localKey;
  bool Usable() const {
    return mode != MediaEncryption::kOff && secureSignalling && localKey.size() == kSrtpKeyBytes;
  }
};

// The keys of an encrypted stream: ours for what we send, theirs for what we receive.
struct SrtpKeys {
  uint32_t tag = 1;
  std::string local;
  std::string remote;
  bool operator==(const SrtpKeys&) const = default;
};

// Decodes SDP text (lines ending in CR LF or LF): v=, c= (session and media level, IN IP4, the
// address of "a.b.c.d/ttl" without its ttl), m=, a=rtpmap, a=fmtp and the direction
// attributes (session level, overridden per media), and a=crypto per media. Formats without an rtpmap take the
// static names (0 PCMU, 8 PCMA, 3 GSM, 9 G722, 18 G729 ...) at 8000 Hz. Unknown lines are
// skipped. nullopt when the text is not SDP (no "v=0" first line) or a line is malformed
// (an m= line without port or proto, a port above 65535), or when it has more than 16 media
// (an answer must list as many m= lines as the offer, and the driver keeps no more). At most
// 64 formats per media are kept; the rest are dropped.
std::optional<SessionDescription> ParseSdp(const char* text, size_t length);

// What both sides agreed for the call's one audio stream.
struct Negotiated {
  size_t mediaIndex = 0;   // which m= line of the description carries the audio
  Codec codec = Codec::kPcma;
  int codecPayloadType = 8;
  int eventPayloadType = -1;        // telephone-event at 8000 Hz; -1 when the peer has none
  std::string remoteAddress;        // where to send RTP
  uint16_t remotePort = 0;
  Direction localDirection = Direction::kSendRecv;  // ours: the mirror of the offer's
  std::optional<SrtpKeys> srtp;     // set: the stream is SRTP
  bool sending() const {
    return localDirection == Direction::kSendRecv || localDirection == Direction::kSendOnly;
  }
};

// The first audio stream with RTP/AVP (or RTP/AVPF), a nonzero port and a usable address whose
// formats include PCMA or PCMU (by static payload type or by name at 8000 Hz), taking the
// codec the offer lists first; telephone-event at 8000 Hz on any dynamic payload type. A
// connection address of 0.0.0.0 or a sendonly/inactive direction is a hold: the answer
// mirrors it. nullopt when no stream has a common codec (the call is answered 488).
// With `security` usable, RTP/SAVP (or SAVPF) streams with a crypto line we can use count too,
// and so does a crypto line on an RTP/AVP stream (the offerer's best effort): the stream is
// then SRTP under the offer's key and ours. With 媒体加密 必须 only such streams count, and
// none at all when the signalling is not TLS.
std::optional<Negotiated> Negotiate(const SessionDescription& offer, const MediaSecurity& security = {});

// The SDP answer: one m= line per offered stream, every one but the chosen audio refused with
// port 0; the audio lists the chosen codec and, when offered, telephone-event on the offer's
// payload type, with ptime 20 and the mirrored direction; an SRTP stream keeps the offer's
// profile and answers its crypto tag with our key.
std::string BuildAnswer(const SessionDescription& offer, const Negotiated& chosen,
                        const std::string& localAddress, uint16_t localPort,
                        uint64_t sessionId, uint64_t sessionVersion);

// The driver's own offer for an outgoing call or a re-offer: PCMA 8, PCMU 0, telephone-event
// 101 (0-16), ptime 20, sendrecv. With `security` usable it carries our key (crypto tag 1):
// as RTP/SAVP under 必须, as RTP/AVP under 可选, so a far end without SRTP can still answer.
std::string BuildOffer(const std::string& localAddress, uint16_t localPort, uint64_t sessionId,
                       uint64_t sessionVersion, const MediaSecurity& security = {});

// The far end's answer to BuildOffer (made with the same `security`): the codec and event type
// it chose, and SRTP when it answered our crypto line. nullopt when the answer has no usable
// audio stream with PCMA or PCMU, or under 必须 none that is encrypted.
std::optional<Negotiated> AcceptAnswer(const SessionDescription& answer, const MediaSecurity& security = {});

// Base64 (RFC 4648, with padding) of SDES keys. Decoding refuses anything but the alphabet
// and correct padding.
std::string Base64Encode(std::string_view bytes);
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace trellis
