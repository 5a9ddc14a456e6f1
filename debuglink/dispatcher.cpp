/*
 * Validates one received datagram and hands its content to the host callback. The order is fixed:
 * mark, type, length and text termination come first, then the sender's address, then the presence
 * of a callback, and only then the call. Later steps lean on earlier ones, since head fields are
 * read at fixed offsets without new bounds checks. A text datagram may lead to several calls or
 * none, any other accepted type to exactly one. No state is kept between datagrams.
 */
#include "debuglink/dispatcher.h"

#include <cstring>

#include "debuglink/datagram.h"

namespace xvc::debuglink {
namespace {

bool Terminated(const uint8_t* field, size_t width) { return std::memchr(field, 0, width) != nullptr; }

// Counts are read only when the datagram holds them, and the length they imply is computed
// in 64 bits: a count chosen so that 34 + 24 * n wraps to the real length must not pass.
bool ValuesLengthMatches(std::span<const uint8_t> d) {
  // The count fills bytes 6 to 9, so ten bytes must be present before it is read.
  if (d.size() < kHeaderSize + 4) return false;
  int64_t count = ReadInt32(d.data() + kHeaderSize);
  // Two entries, for example, need exactly 34 + 24 * 2 = 82 bytes.
  return count >= 0 && int64_t(d.size()) == int64_t(kValuesHeadSize) + int64_t(kValueEntrySize) * count;
}

// The length at bytes 10 to 13 covers only what follows the 38-byte head: 11 bytes of text make a
// datagram of 49.
bool TextsLengthMatches(std::span<const uint8_t> d) {
  if (d.size() <= 18) return false;
  int64_t textLength = ReadInt32(d.data() + kHeaderSize + 4);
  return textLength >= 0 && int64_t(d.size()) == int64_t(kTextsHeadSize) + textLength;
}

// Needs ValuesLengthMatches to have passed: the size is then 34 + 24 * n, so the function name is
// present and each step of the loop lands on a whole entry.
bool ValueTextsTerminated(std::span<const uint8_t> d) {
  if (!Terminated(d.data() + kHeaderSize + 8, kNameField)) return false;
  for (size_t at = kValuesHeadSize; at < d.size(); at += kValueEntrySize) {
    if (!Terminated(d.data() + at, kNameField)) return false;
  }
  return true;
}

// One callback per (name, value) pair of a type 70 datagram. The walk stays inside the text:
// an empty name ends it, and so does a pair whose name or value is not terminated within it.
int WalkTexts(std::span<const uint8_t> d, VB_DebugCallback callback, void* context) {
  const char* function = reinterpret_cast<const char*>(d.data() + kHeaderSize + 12);
  const int32_t line = ReadInt32(d.data() + kHeaderSize + 8);
  const char* at = reinterpret_cast<const char*>(d.data() + kTextsHeadSize);
  const char* end = reinterpret_cast<const char*>(d.data() + d.size());
  int calls = 0;
  // The bytes "name", NUL, "abc", NUL, "x", NUL, NUL give two calls, (name, abc) and (x, empty).
  // An empty value is passed on; the pair count in the head plays no part.
  while (at < end) {
    const char* nameEnd = static_cast<const char*>(std::memchr(at, 0, size_t(end - at)));
    if (nameEnd == nullptr || nameEnd == at) break;
    const char* value = nameEnd + 1;
    if (value >= end) break;
    const char* valueEnd = static_cast<const char*>(std::memchr(value, 0, size_t(end - value)));
    if (valueEnd == nullptr) break;
    VB_TextPairST pair{at, value, line};
    callback(context, kTextValues, function, &pair, 0);
    ++calls;
    at = valueEnd + 1;
  }
  return calls;
}

}  // namespace

Verdict CheckDatagram(std::span<const uint8_t> d) {
  // The size test runs first, so neither the comparison nor the read of the type at d[5] goes past
  // the end.
  if (d.size() < kHeaderSize || std::memcmp(d.data(), kMark, sizeof kMark) != 0) return Verdict::kBadMark;
  const uint8_t* p = d.data();
  switch (d[5]) {
    case kFollowTrunk:
      return d.size() == 10 ? Verdict::kDelivered : Verdict::kBadLength;
    case kStopFollowing:
      return d.size() == kHeaderSize ? Verdict::kDelivered : Verdict::kBadLength;
    case kSetBreakpoint:
    case kPosition:
      // 6 header bytes, 250 for the file and 4 for the line make 260.
      if (d.size() != 260) return Verdict::kBadLength;
      return Terminated(p + kHeaderSize, kFileField) ? Verdict::kDelivered : Verdict::kUnterminatedText;
    case kClearBreakpoint:
      if (d.size() != 260) return Verdict::kBadLength;
      // Here the line precedes the file, so the text starts four bytes later than in the case
      // above.
      return Terminated(p + kHeaderSize + 4, kFileField) ? Verdict::kDelivered : Verdict::kUnterminatedText;
    case kClearFileBreakpoints:
      if (d.size() != 256) return Verdict::kBadLength;
      return Terminated(p + kHeaderSize, kFileField) ? Verdict::kDelivered : Verdict::kUnterminatedText;
    case kIntValues:
      if (d.size() <= 14 || !ValuesLengthMatches(d)) return Verdict::kBadLength;
      return ValueTextsTerminated(d) ? Verdict::kDelivered : Verdict::kUnterminatedText;
    case kFloatValues:
    case kExactFloatValues:
      if (!ValuesLengthMatches(d)) return Verdict::kBadLength;
      return ValueTextsTerminated(d) ? Verdict::kDelivered : Verdict::kUnterminatedText;
    case kTextValues:
      if (!TextsLengthMatches(d)) return Verdict::kBadLength;
      return Terminated(p + kHeaderSize + 12, kNameField) ? Verdict::kDelivered : Verdict::kUnterminatedText;
    default:
      return Verdict::kUnknownType;
  }
}

bool FromPeer(int type, uint32_t senderIp, const PeerAddresses& peers) {
  // Whatever is not a command counts as a report here, so unknown types must be turned away
  // beforehand. An address not yet set matches no sender.
  const std::optional<uint32_t>& expected = IsCommand(type) ? peers.reportIp : peers.commandIp;
  return expected.has_value() && *expected == senderIp;
}

DispatchResult DispatchDatagram(std::span<const uint8_t> d, uint32_t senderIp,
                                const PeerAddresses& peers, VB_DebugCallback callback,
                                void* context) {
  Verdict verdict = CheckDatagram(d);
  if (verdict != Verdict::kDelivered) return {verdict};
  const int type = d[5];
  if (!FromPeer(type, senderIp, peers)) return {Verdict::kForeignSender};
  if (callback == nullptr) return {Verdict::kNoCallback};
  if (type == kTextValues) return {Verdict::kDelivered, WalkTexts(d, callback, context)};
  const void* payload = type == kStopFollowing ? nullptr : d.data() + kHeaderSize;
  callback(context, type, nullptr, payload, 0);
  return {Verdict::kDelivered, 1};
}

}  // namespace xvc::debuglink
