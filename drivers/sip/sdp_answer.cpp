#include "drivers/sip/sdp_answer.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string_view>

#include "drivers/sip/rtp_packet.h"
#include "drivers/sip/sip_text.h"

namespace trellis {
namespace {

// Bounds on what one description may cost, whatever the peer sends.
constexpr size_t kMaxMedia = 16;
constexpr size_t kMaxFormats = 64;
constexpr size_t kMaxCrypto = 16;

// The payload types that need no rtpmap (RFC 3551).
struct StaticFormat {
  int payloadType;
  const char* name;
  uint32_t rate;
};
constexpr StaticFormat kStaticFormats[] = {
    {0, "PCMU", 8000},   {3, "GSM", 8000},     {4, "G723", 8000},   {5, "DVI4", 8000},
    {6, "DVI4", 16000},  {7, "LPC", 8000},     {8, "PCMA", 8000},   {9, "G722", 8000},
    {10, "L16", 44100},  {11, "L16", 44100},   {12, "QCELP", 8000}, {13, "CN", 8000},
    {14, "MPA", 90000},  {15, "G728", 8000},   {16, "DVI4", 11025}, {17, "DVI4", 22050},
    {18, "G729", 8000},  {25, "CelB", 90000},  {26, "JPEG", 90000}, {28, "nv", 90000},
    {31, "H261", 90000}, {32, "MPV", 90000},   {33, "MP2T", 90000}, {34, "H263", 90000},
};

const StaticFormat* FindStatic(int payloadType) {
  for (const StaticFormat& format : kStaticFormats) {
    if (format.payloadType == payloadType) return &format;
  }
  return nullptr;
}

// The ranges a telephone-event type may be bound to; the static types are taken.
bool IsDynamicPayloadType(int payloadType) { return payloadType >= 96 && payloadType <= 127; }

std::string_view NextToken(std::string_view& rest) {
  rest = Trim(rest);
  size_t end = 0;
  while (end < rest.size() && !IsBlankOrControl(rest[end])) ++end;
  const std::string_view token = rest.substr(0, end);
  rest.remove_prefix(end);
  return token;
}

// Decimal digits only, at most `max`; nullopt for anything else, including overflow.
std::optional<uint32_t> ParseNumber(std::string_view text, uint32_t max) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + uint64_t(c - '0');
    if (value > max) return std::nullopt;
  }
  return uint32_t(value);
}

std::optional<Direction> DirectionNamed(std::string_view name) {
  if (EqualsNoCase(name, "sendrecv")) return Direction::kSendRecv;
  if (EqualsNoCase(name, "sendonly")) return Direction::kSendOnly;
  if (EqualsNoCase(name, "recvonly")) return Direction::kRecvOnly;
  if (EqualsNoCase(name, "inactive")) return Direction::kInactive;
  return std::nullopt;
}

const char* DirectionName(Direction direction) {
  switch (direction) {
    case Direction::kInactive: return "inactive";
    case Direction::kRecvOnly: return "recvonly";
    case Direction::kSendOnly: return "sendonly";
    case Direction::kSendRecv: break;
  }
  return "sendrecv";
}

// A format of an m= line: a payload type with its static name, or for other transports
// (udptl t38, SCTP) the token itself, so that a refusal can repeat it.
OfferedFormat FormatOfToken(std::string_view token) {
  OfferedFormat format;
  const std::optional<uint32_t> payloadType = ParseNumber(token, 127);
  if (!payloadType) {
    format.name = token;
    return format;
  }
  format.payloadType = int(*payloadType);
  if (const StaticFormat* known = FindStatic(format.payloadType)) {
    format.name = known->name;
    format.rate = known->rate;
  }
  return format;
}

// "audio 49170[/2] RTP/AVP 0 8 101"; nullopt when the media, port or proto is missing or the
// port is not a port.
std::optional<MediaDescription> ParseMediaLine(std::string_view rest) {
  MediaDescription media;
  media.name = NextToken(rest);
  const std::string_view port = NextToken(rest);
  media.proto = NextToken(rest);
  const std::optional<uint32_t> number = ParseNumber(port.substr(0, port.find('/')), 65535);
  if (media.name.empty() || media.proto.empty() || !number) return std::nullopt;
  media.port = uint16_t(*number);
  for (std::string_view token = NextToken(rest); !token.empty(); token = NextToken(rest)) {
    if (media.formats.size() < kMaxFormats) media.formats.push_back(FormatOfToken(token));
  }
  return media;
}

// "IN IP4 192.0.2.1/127": the address without its TTL or count; nullopt for other networks
// or a line without an address, which are skipped.
std::optional<std::string> ParseConnection(std::string_view rest) {
  const std::string_view network = NextToken(rest);
  NextToken(rest);  // IP4 or IP6: the address text is kept either way
  const std::string_view address = NextToken(rest);
  const std::string_view host = address.substr(0, address.find('/'));
  if (!EqualsNoCase(network, "IN") || host.empty()) return std::nullopt;
  return std::string(host);
}

OfferedFormat* FindFormat(MediaDescription& media, std::string_view payloadType) {
  const std::optional<uint32_t> number = ParseNumber(payloadType, 127);
  if (!number) return nullptr;
  for (OfferedFormat& format : media.formats) {
    if (format.payloadType == int(*number)) return &format;
  }
  return nullptr;
}

// "96 telephone-event/8000[/1]"; the channel count is not kept.
void ApplyRtpmap(MediaDescription& media, std::string_view rest) {
  OfferedFormat* format = FindFormat(media, NextToken(rest));
  const std::string_view encoding = NextToken(rest);
  const size_t slash = encoding.find('/');
  const std::string_view name = encoding.substr(0, slash);
  if (format == nullptr || name.empty()) return;
  format->name = name;
  format->rate = 0;
  if (slash == std::string_view::npos) return;
  const std::string_view rate = encoding.substr(slash + 1);
  format->rate = ParseNumber(rate.substr(0, rate.find('/')), UINT32_MAX).value_or(0);
}

void ApplyFmtp(MediaDescription& media, std::string_view rest) {
  if (OfferedFormat* format = FindFormat(media, NextToken(rest))) format->params = Trim(rest);
}

// "1 AES_CM_128_HMAC_SHA1_80 inline:KEY[|LIFETIME][|MKI:LENGTH] [SESSION-PARAMS]". Only a line
// the driver can key a stream with gets its key: one key, no MKI (every packet would carry
// one), no session parameters (each changes how packets are formed or keys derived).
void ApplyCrypto(MediaDescription& media, std::string_view rest) {
  if (media.crypto.size() == kMaxCrypto) return;
  const std::optional<uint32_t> tag = ParseNumber(NextToken(rest), 999999999);
  const std::string_view suite = NextToken(rest);
  const std::string_view keyParams = NextToken(rest);
  if (!tag || suite.empty()) return;
  CryptoLine line;
  line.tag = *tag;
  line.suite = suite;
  constexpr std::string_view kInline = "inline:";
  const bool single = keyParams.find(';') == std::string_view::npos;
  if (EqualsNoCase(suite, kSrtpSuite) && single && Trim(rest).empty() && keyParams.size() > kInline.size() &&
      EqualsNoCase(keyParams.substr(0, kInline.size()), kInline)) {
    std::string_view value = keyParams.substr(kInline.size());
    const size_t bar = value.find('|');
    const std::string_view key = value.substr(0, bar);
    bool usable = true;
    if (bar != std::string_view::npos) {
      // A lifetime ("2^31" or a number) is fine: the call ends long before it. An MKI is not.
      const std::string_view extra = value.substr(bar + 1);
      usable = extra.find('|') == std::string_view::npos && extra.find(':') == std::string_view::npos;
    }
    const std::optional<std::string> decoded = usable ? Base64Decode(key) : std::nullopt;
    if (decoded && decoded->size() == kSrtpKeyBytes) line.key = *decoded;
  }
  media.crypto.push_back(std::move(line));
}

// Reads the lines one by one. Session-level lines all precede the first m=, so a media line
// starts from the session's connection address and direction and its own lines override them.
class SdpReader {
public:
  bool ReadLine(char type, std::string_view value);
  SessionDescription Take() { return std::move(m_description); }

private:
  enum class Level { kSession, kMedia };
  bool ReadMedia(std::string_view value);
  void ReadConnection(std::string_view value);
  void ReadAttribute(std::string_view value);

  SessionDescription m_description;
  std::string m_sessionAddress;
  Direction m_sessionDirection = Direction::kSendRecv;
  Level m_level = Level::kSession;  // kMedia: the lines belong to m_description.media.back()
};

bool SdpReader::ReadLine(char type, std::string_view value) {
  switch (type) {
    case 'm': return ReadMedia(value);
    case 'c': ReadConnection(value); break;
    case 'a': ReadAttribute(value); break;
    default: break;
  }
  return true;
}

bool SdpReader::ReadMedia(std::string_view value) {
  std::optional<MediaDescription> media = ParseMediaLine(value);
  if (!media) return false;
  // An answer must have as many m= lines as the offer: one with more than the driver keeps
  // cannot be answered properly, so it is refused as a whole.
  if (m_description.media.size() == kMaxMedia) return false;
  media->address = m_sessionAddress;
  media->direction = m_sessionDirection;
  m_description.media.push_back(std::move(*media));
  m_level = Level::kMedia;
  return true;
}

void SdpReader::ReadConnection(std::string_view value) {
  std::optional<std::string> address = ParseConnection(value);
  if (!address) return;
  if (m_level == Level::kSession) {
    m_sessionAddress = std::move(*address);
  } else {
    m_description.media.back().address = std::move(*address);
  }
}

void SdpReader::ReadAttribute(std::string_view value) {
  const size_t colon = value.find(':');
  const std::string_view name = Trim(value.substr(0, colon));
  const std::string_view rest = colon == std::string_view::npos ? "" : value.substr(colon + 1);
  const std::optional<Direction> direction = DirectionNamed(name);
  if (m_level == Level::kSession) {
    if (direction) m_sessionDirection = *direction;
    return;
  }
  MediaDescription& media = m_description.media.back();
  if (direction) {
    media.direction = *direction;
  } else if (EqualsNoCase(name, "rtpmap")) {
    ApplyRtpmap(media, rest);
  } else if (EqualsNoCase(name, "fmtp")) {
    ApplyFmtp(media, rest);
  } else if (EqualsNoCase(name, "crypto")) {
    ApplyCrypto(media, rest);
  }
}

// Takes one line off the front of `text`, without its CR LF or LF.
std::string_view NextLine(std::string_view& text) {
  const size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::optional<SessionDescription> Decode(std::string_view text) {
  if (Trim(NextLine(text)) != "v=0") return std::nullopt;
  SdpReader reader;
  while (!text.empty()) {
    const std::string_view line = NextLine(text);
    if (line.size() < 2 || line[1] != '=') continue;
    if (!reader.ReadLine(line[0], line.substr(2))) return std::nullopt;
  }
  return reader.Take();
}

// A dotted IPv4 address as the driver's socket code reads it (no leading zeros, which some
// readers take for octal); names and IPv6 addresses are not where the driver can send.
bool IsIpv4(std::string_view text, bool& unspecified) {
  unspecified = true;
  for (int octet = 0; octet < 4; ++octet) {
    const size_t dot = octet < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return false;
    const std::string_view digits = text.substr(0, dot);
    const std::optional<uint32_t> number = ParseNumber(digits, 255);
    if (!number || (digits.size() > 1 && digits[0] == '0')) return false;
    unspecified = unspecified && *number == 0;
    text.remove_prefix(octet < 3 ? dot + 1 : dot);
  }
  return true;
}

bool IsRtpProfile(std::string_view proto) {
  return EqualsNoCase(proto, "RTP/AVP") || EqualsNoCase(proto, "RTP/AVPF");
}

bool IsSecureProfile(std::string_view proto) {
  return EqualsNoCase(proto, "RTP/SAVP") || EqualsNoCase(proto, "RTP/SAVPF");
}

// The first crypto line of `media` we can key the stream with (of tag `tag` when nonzero).
const CryptoLine* UsableCrypto(const MediaDescription& media, uint32_t tag) {
  for (const CryptoLine& line : media.crypto)
    if (!line.key.empty() && (tag == 0 || line.tag == tag)) return &line;
  return nullptr;
}

// Whether the stream can be taken as its profile and crypto lines stand, and under which keys.
// False: it cannot. `answerTag` is our offer's tag when `media` is an answer, 0 in an offer.
bool StreamSecurity(const MediaDescription& media, const MediaSecurity& security, uint32_t answerTag,
                    std::optional<SrtpKeys>* keys) {
  const bool secure = IsSecureProfile(media.proto);
  if (!secure && !IsRtpProfile(media.proto)) return false;
  const CryptoLine* crypto = security.Usable() ? UsableCrypto(media, answerTag) : nullptr;
  if (crypto) {
    *keys = SrtpKeys{crypto->tag, security.localKey, crypto->key};
    return true;
  }
  return !secure && security.mode != MediaEncryption::kRequired;
}

// A format's name and rate as written, else those of its static payload type.
std::optional<Codec> CodecOf(const OfferedFormat& format) {
  if (format.payloadType < 0) return std::nullopt;
  const StaticFormat* known = FindStatic(format.payloadType);
  const std::string_view name =
      !format.name.empty() || !known ? std::string_view(format.name) : known->name;
  const uint32_t rate = format.rate != 0 || !known ? format.rate : known->rate;
  if (rate != 8000) return std::nullopt;
  if (EqualsNoCase(name, "PCMA")) return Codec::kPcma;
  if (EqualsNoCase(name, "PCMU")) return Codec::kPcmu;
  return std::nullopt;
}

bool IsTelephoneEvent(const OfferedFormat& format) {
  return IsDynamicPayloadType(format.payloadType) && format.rate == 8000 &&
         EqualsNoCase(format.name, "telephone-event");
}

// Our side of a stream whose far side says `theirs`: what they only send we only receive.
Direction Mirror(Direction theirs) {
  switch (theirs) {
    case Direction::kSendOnly: return Direction::kRecvOnly;
    case Direction::kRecvOnly: return Direction::kSendOnly;
    default: return theirs;
  }
}

// The far side put its address to 0.0.0.0 (the older form of hold): nothing may go there.
Direction WithoutSending(Direction ours) {
  if (ours == Direction::kSendRecv) return Direction::kRecvOnly;
  if (ours == Direction::kSendOnly) return Direction::kInactive;
  return ours;
}

void ChooseEvent(const MediaDescription& media, Negotiated& chosen) {
  for (const OfferedFormat& format : media.formats) {
    if (IsTelephoneEvent(format) && format.payloadType != chosen.codecPayloadType) {
      chosen.eventPayloadType = format.payloadType;
      return;
    }
  }
}

std::optional<Negotiated> ChooseAudio(const MediaDescription& media, size_t index,
                                      const MediaSecurity& security, uint32_t answerTag) {
  bool unspecified = false;
  std::optional<SrtpKeys> keys;
  if (!EqualsNoCase(media.name, "audio") || media.port == 0 || !IsIpv4(media.address, unspecified) ||
      !StreamSecurity(media, security, answerTag, &keys)) {
    return std::nullopt;
  }
  for (const OfferedFormat& format : media.formats) {
    const std::optional<Codec> codec = CodecOf(format);
    if (!codec) continue;
    Negotiated chosen;
    chosen.mediaIndex = index;
    chosen.codec = *codec;
    chosen.codecPayloadType = format.payloadType;
    ChooseEvent(media, chosen);
    chosen.remoteAddress = media.address;
    chosen.remotePort = media.port;
    chosen.localDirection = Mirror(media.direction);
    if (unspecified) chosen.localDirection = WithoutSending(chosen.localDirection);
    chosen.srtp = keys;
    return chosen;
  }
  return std::nullopt;
}

// An offer and an answer are read alike: the first audio stream we can speak, seen from our
// side.
std::optional<Negotiated> FirstUsableAudio(const SessionDescription& description,
                                           const MediaSecurity& security, uint32_t answerTag) {
  for (size_t i = 0; i < description.media.size(); ++i) {
    if (std::optional<Negotiated> chosen = ChooseAudio(description.media[i], i, security, answerTag))
      return chosen;
  }
  return std::nullopt;
}

constexpr uint32_t kOfferCryptoTag = 1;

void AppendLine(std::string& out, std::initializer_list<std::string_view> pieces) {
  for (std::string_view piece : pieces) out += piece;
  out += "\r\n";
}

void AppendSession(std::string& out, const std::string& address, uint64_t id, uint64_t version) {
  AppendLine(out, {"v=0"});
  AppendLine(out, {"o=- ", std::to_string(id), " ", std::to_string(version), " IN IP4 ", address});
  AppendLine(out, {"s=-"});
  AppendLine(out, {"c=IN IP4 ", address});
  AppendLine(out, {"t=0 0"});
}

struct CodecEntry {
  int payloadType;
  Codec codec;
};

// One audio m= line of ours and its attributes; eventPayloadType -1 leaves events out.
struct AudioLine {
  uint16_t port = 0;
  std::string_view proto = "RTP/AVP";
  std::span<const CodecEntry> codecs;
  int eventPayloadType = -1;
  std::string_view eventParams = "0-16";
  Direction direction = Direction::kSendRecv;
  std::string crypto;  // the a=crypto value, empty for plain RTP
};

std::string CryptoValue(uint32_t tag, const std::string& key) {
  return std::to_string(tag) + " " + kSrtpSuite + " inline:" + Base64Encode(key);
}

void AppendAudio(std::string& out, const AudioLine& audio) {
  out += "m=audio " + std::to_string(audio.port) + " ";
  out += audio.proto;
  for (const CodecEntry& entry : audio.codecs) out += " " + std::to_string(entry.payloadType);
  const std::string event = std::to_string(audio.eventPayloadType);
  if (audio.eventPayloadType >= 0) out += " " + event;
  out += "\r\n";
  for (const CodecEntry& entry : audio.codecs) {
    const char* name = entry.codec == Codec::kPcma ? "PCMA" : "PCMU";
    AppendLine(out, {"a=rtpmap:", std::to_string(entry.payloadType), " ", name, "/8000"});
  }
  if (audio.eventPayloadType >= 0) {
    AppendLine(out, {"a=rtpmap:", event, " telephone-event/8000"});
    AppendLine(out, {"a=fmtp:", event, " ", audio.eventParams});
  }
  AppendLine(out, {"a=ptime:20"});
  AppendLine(out, {"a=", DirectionName(audio.direction)});
  if (!audio.crypto.empty()) AppendLine(out, {"a=crypto:", audio.crypto});
}

// A refusal repeats the media, the transport and one format of the offer, since an m= line
// must list at least one.
void AppendRefused(std::string& out, const MediaDescription& media) {
  std::string format = "0";
  if (!media.formats.empty() && media.formats.front().payloadType >= 0) {
    format = std::to_string(media.formats.front().payloadType);
  } else if (!media.formats.empty() && !media.formats.front().name.empty()) {
    format = media.formats.front().name;
  }
  const std::string_view proto = media.proto.empty() ? "RTP/AVP" : std::string_view(media.proto);
  AppendLine(out, {"m=", media.name, " 0 ", proto, " ", format});
}

// The event list of the offer is repeated when it is plain text; otherwise we state the keys
// and flash that the driver understands.
std::string_view EventParams(const MediaDescription& media, int payloadType) {
  for (const OfferedFormat& format : media.formats) {
    if (format.payloadType != payloadType || format.params.empty()) continue;
    for (char c : format.params) {
      if (c < ' ' || c > '~') return "0-16";
    }
    return format.params;
  }
  return "0-16";
}

AudioLine ChosenAudio(const SessionDescription& offer, const Negotiated& chosen,
                      uint16_t localPort, std::span<const CodecEntry> codecs) {
  AudioLine audio;
  audio.port = localPort;
  audio.codecs = codecs;
  audio.eventPayloadType = chosen.eventPayloadType;
  audio.direction = chosen.localDirection;
  if (chosen.srtp) audio.crypto = CryptoValue(chosen.srtp->tag, chosen.srtp->local);
  if (chosen.mediaIndex < offer.media.size()) {
    const MediaDescription& media = offer.media[chosen.mediaIndex];
    // An encrypted stream keeps the offer's profile: RTP/SAVP(F), or RTP/AVP for best effort.
    for (std::string_view profile : {"RTP/AVPF", "RTP/SAVP", "RTP/SAVPF"})
      if (EqualsNoCase(media.proto, profile) && (chosen.srtp || profile == "RTP/AVPF")) audio.proto = profile;
    audio.eventParams = EventParams(media, chosen.eventPayloadType);
  }
  return audio;
}

std::string Answer(const SessionDescription& offer, const Negotiated& chosen,
                   const std::string& localAddress, uint16_t localPort, uint64_t sessionId,
                   uint64_t sessionVersion) {
  const CodecEntry codec[] = {{chosen.codecPayloadType, chosen.codec}};
  const AudioLine audio = ChosenAudio(offer, chosen, localPort, codec);
  std::string out;
  AppendSession(out, localAddress, sessionId, sessionVersion);
  for (size_t i = 0; i < offer.media.size(); ++i) {
    if (i == chosen.mediaIndex) {
      AppendAudio(out, audio);
    } else {
      AppendRefused(out, offer.media[i]);
    }
  }
  // Only a caller's mistake gets here, but an SDP body without its audio is worse than one
  // with a line too many.
  if (chosen.mediaIndex >= offer.media.size()) AppendAudio(out, audio);
  return out;
}

}  // namespace

// The entry points catch allocation failures: the driver is called from plain C, and nothing
// may unwind into it. A failed parse or an empty body is what the SIP layer refuses anyway.

std::optional<SessionDescription> ParseSdp(const char* text, size_t length) {
  if (text == nullptr) return std::nullopt;
  try {
    return Decode(std::string_view(text, length));
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<Negotiated> Negotiate(const SessionDescription& offer, const MediaSecurity& security) {
  try {
    return FirstUsableAudio(offer, security, 0);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<Negotiated> AcceptAnswer(const SessionDescription& answer, const MediaSecurity& security) {
  try {
    return FirstUsableAudio(answer, security, kOfferCryptoTag);
  } catch (...) {
    return std::nullopt;
  }
}

std::string BuildAnswer(const SessionDescription& offer, const Negotiated& chosen,
                        const std::string& localAddress, uint16_t localPort,
                        uint64_t sessionId, uint64_t sessionVersion) {
  try {
    return Answer(offer, chosen, localAddress, localPort, sessionId, sessionVersion);
  } catch (...) {
    return std::string();
  }
}

std::string BuildOffer(const std::string& localAddress, uint16_t localPort, uint64_t sessionId,
                       uint64_t sessionVersion, const MediaSecurity& security) {
  static constexpr CodecEntry kCodecs[] = {{kPayloadPcma, Codec::kPcma},
                                           {kPayloadPcmu, Codec::kPcmu}};
  constexpr int kEventPayloadType = 101;  // the type most peers use themselves
  try {
    AudioLine audio;
    audio.port = localPort;
    audio.codecs = kCodecs;
    audio.eventPayloadType = kEventPayloadType;
    if (security.Usable()) {
      if (security.mode == MediaEncryption::kRequired) audio.proto = "RTP/SAVP";
      audio.crypto = CryptoValue(kOfferCryptoTag, security.localKey);
    }
    std::string out;
    AppendSession(out, localAddress, sessionId, sessionVersion);
    AppendAudio(out, audio);
    return out;
  } catch (...) {
    return std::string();
  }
}

namespace {
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t group = 0;
    for (size_t k = 0; k < 3; ++k)
      group = group << 8 | (k < n ? uint8_t(bytes[i + k]) : 0u);
    for (size_t k = 0; k < 4; ++k) out += k <= n ? kBase64[(group >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t group = 0;
    for (size_t k = 0; k < 4; ++k) {
      uint32_t value = 0;
      if (i + k < text.size() - padding) {
        const char c = text[i + k];
        const char* found = c == '\0' ? nullptr : std::strchr(kBase64, c);
        if (!found) return std::nullopt;
        value = uint32_t(found - kBase64);
      }
      group = group << 6 | value;
    }
    const size_t n = i + 4 == text.size() ? 3 - padding : 3;
    for (size_t k = 0; k < n; ++k) out += char((group >> (16 - 8 * k)) & 0xFF);
  }
  return out;
}

}  // namespace trellis
