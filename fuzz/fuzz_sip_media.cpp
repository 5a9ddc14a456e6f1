// Arbitrary bytes as everything the SIP driver's media code reads from a peer: an RTP packet
// (and its payload as a telephone event, through one key filter kept across inputs, as a
// channel keeps it for the whole call), a SIP INFO body in both forms, and an SDP offer or
// answer. Parsers must stay inside the bytes; what they accept must be consistent; and every
// answer we write to an accepted offer must read back, as the far end reads it, as our choice.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "drivers/sip/rtp_packet.h"
#include "drivers/sip/sdp_answer.h"

namespace {

using namespace trellis;

void Require(bool condition) {
  if (!condition) std::abort();
}

bool IsKeyOrNone(char key) { return key == 0 || std::strchr("0123456789*#ABCD", key) != nullptr; }

void CheckRtp(const uint8_t* data, size_t size) {
  static KeyEventFilter filter;
  const std::optional<RtpHeader> header = ParseRtp(data, size);
  if (!header) return;
  Require(header->payloadOffset >= kRtpHeaderBytes);
  Require(header->payloadOffset <= size && header->payloadLength <= size - header->payloadOffset);
  Require(header->payloadType < 72 || header->payloadType > 76);
  // The fields read are the fields that writing them gives back.
  uint8_t fixed[kRtpHeaderBytes];
  WriteRtpHeader(fixed, header->marker, header->payloadType, header->sequence, header->timestamp,
                 header->ssrc);
  Require(std::memcmp(fixed + 1, data + 1, kRtpHeaderBytes - 1) == 0);

  const uint8_t* payload = data + header->payloadOffset;
  const std::optional<TelephoneEvent> event = ParseTelephoneEvent(payload, header->payloadLength);
  Require(event.has_value() == (header->payloadLength >= 4));
  if (!event) return;
  const char key = filter.Accept(header->ssrc, header->timestamp, *event);
  Require(key == 0 || key == EventKey(event->event));
  Require(filter.Accept(header->ssrc, header->timestamp, *event) == 0);  // now it is known
}

void CheckDtmfRelay(const uint8_t* data, size_t size) {
  const char* body = reinterpret_cast<const char*>(data);
  Require(IsKeyOrNone(ParseDtmfRelay(body, size, true)));
  Require(IsKeyOrNone(ParseDtmfRelay(body, size, false)));
}

void CheckDescription(const SessionDescription& description) {
  Require(description.media.size() <= 16);
  for (const MediaDescription& media : description.media) Require(media.formats.size() <= 64);
}

void CheckChoice(const SessionDescription& description, const Negotiated& chosen) {
  Require(chosen.mediaIndex < description.media.size());
  const MediaDescription& media = description.media[chosen.mediaIndex];
  Require(media.port != 0 && chosen.remotePort == media.port);
  Require(chosen.remoteAddress == media.address);
  Require(chosen.eventPayloadType == -1 ||
          (chosen.eventPayloadType >= 96 && chosen.eventPayloadType <= 127));
  Require(chosen.eventPayloadType != chosen.codecPayloadType);
  if (chosen.remoteAddress == "0.0.0.0") Require(!chosen.sending());
}

bool HasOnlyCrlfLines(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\0' || (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))) return false;
    if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) return false;
  }
  return !text.empty() && text.back() == '\n';
}

Direction FarSide(Direction ours) {
  if (ours == Direction::kRecvOnly) return Direction::kSendOnly;
  if (ours == Direction::kSendOnly) return Direction::kRecvOnly;
  return ours;
}

void CheckAnswer(const SessionDescription& offer, const Negotiated& chosen) {
  const std::string answer = BuildAnswer(offer, chosen, "192.0.2.1", 40000, 1, 2);
  Require(answer.compare(0, 5, "v=0\r\n") == 0);
  Require(HasOnlyCrlfLines(answer));
  const std::optional<SessionDescription> parsed = ParseSdp(answer.data(), answer.size());
  Require(parsed && parsed->media.size() == offer.media.size());
  const std::optional<Negotiated> back = AcceptAnswer(*parsed);
  Require(back.has_value());
  Require(back->mediaIndex == chosen.mediaIndex && back->codec == chosen.codec);
  Require(back->codecPayloadType == chosen.codecPayloadType);
  Require(back->eventPayloadType == chosen.eventPayloadType);
  Require(back->remoteAddress == "192.0.2.1" && back->remotePort == 40000);
  Require(back->localDirection == FarSide(chosen.localDirection));
}

// The same description offered on a TLS call that may be encrypted: a keyed choice holds the
// offer's key and tag, and our answer gives our key back under that tag.
void CheckSecure(const SessionDescription& offer) {
  MediaSecurity security;
  security.mode = MediaEncryption::kOptional;
  security.secureSignalling = true;
  security.localKey = std::string(kSrtpKeyBytes, 'k');
  const std::optional<Negotiated> chosen = Negotiate(offer, security);
  if (!chosen) return;
  CheckChoice(offer, *chosen);
  if (!chosen->srtp) return;
  Require(chosen->srtp->remote.size() == kSrtpKeyBytes && chosen->srtp->local == security.localKey);
  const std::string answer = BuildAnswer(offer, *chosen, "192.0.2.1", 40000, 1, 2);
  Require(HasOnlyCrlfLines(answer));
  const std::optional<SessionDescription> parsed = ParseSdp(answer.data(), answer.size());
  Require(parsed && parsed->media.size() == offer.media.size());
  const std::vector<CryptoLine>& lines = parsed->media[chosen->mediaIndex].crypto;
  Require(lines.size() == 1 && lines[0].tag == chosen->srtp->tag && lines[0].key == security.localKey);
}

void CheckSdp(const uint8_t* data, size_t size) {
  const std::optional<SessionDescription> description =
      ParseSdp(reinterpret_cast<const char*>(data), size);
  if (!description) return;
  CheckDescription(*description);
  if (const std::optional<Negotiated> chosen = Negotiate(*description)) {
    CheckChoice(*description, *chosen);
    CheckAnswer(*description, *chosen);
  }
  if (const std::optional<Negotiated> accepted = AcceptAnswer(*description)) {
    CheckChoice(*description, *accepted);
  }
  CheckSecure(*description);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckRtp(data, size);
  CheckDtmfRelay(data, size);
  CheckSdp(data, size);
  return 0;
}
