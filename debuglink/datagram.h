#pragma once
// The debug-link datagrams, byte for byte: a 5-byte mark, a type byte and a fixed payload per
// type; integers 32-bit little-endian; text fields NUL-terminated and zero-padded. Encoding
// only builds bytes; nothing here touches a socket.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace xvc::debuglink {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t kMark[5] = {0x28, 0x25, 0x23, 0x40, 0x2A};  // "(%#@*"
inline constexpr size_t kHeaderSize = 6;

// Every datagram type of the link, named once here; both ends use these names.
enum DatagramType : uint8_t {
  kFollowTrunk = 10,      // studio -> engine: i32 trunk
  kStopFollowing = 20,    // studio -> engine: no payload
  kSetBreakpoint = 30,    // studio -> engine: char file[250]; i32 line
  kClearBreakpoint = 40,  // studio -> engine: i32 line; char file[250]
  kIntValues = 50,        // engine -> studio: i32 n; i32 line; char function[20]; n x {name[20]; i32}
  kFloatValues = 60,      // as 50, each value a float truncated toward zero
  kTextValues = 70,       // engine -> studio: i32 n; i32 t; i32 line; char function[20]; t bytes
  kClearFileBreakpoints = 80,  // studio -> engine: char file[250], empty for every file
  kPosition = 90,         // engine -> studio: char file[250]; i32 line
  // As 60, but each value's four bytes are the float itself (IEEE-754 single precision,
  // little-endian), so 0.5 arrives as 0.5. Peers that know only 60 drop it as an unknown
  // type, and the engine still sends 60 beside it for them.
  kExactFloatValues = 100,
};

inline constexpr size_t kFileField = 250;
inline constexpr size_t kNameField = 20;  // variable and function names
inline constexpr size_t kValuesPerDatagram = 20;
inline constexpr size_t kValuesHeadSize = kHeaderSize + 4 + 4 + kNameField;  // 34
inline constexpr size_t kValueEntrySize = kNameField + 4;                     // 24
inline constexpr size_t kTextsHeadSize = kHeaderSize + 4 + 4 + 4 + kNameField;  // 38
inline constexpr size_t kTextBatchSize = 500;
// A pair that would bring the batch to this many bytes goes into the next datagram.
inline constexpr size_t kTextFlushMark = 490;
// The longest name plus value that one pair may carry: with its two NULs it just reaches the
// flush mark, so a pair alone always fits an empty batch.
inline constexpr size_t kMaxPairText = kTextFlushMark - 2;

// Commands go to the interpreter; everything else is a report that goes to the studio.
constexpr bool IsCommand(int type) {
  return type == kFollowTrunk || type == kStopFollowing || type == kSetBreakpoint ||
         type == kClearBreakpoint || type == kClearFileBreakpoints;
}
constexpr bool IsReport(int type) {
  return type == kIntValues || type == kFloatValues || type == kTextValues || type == kPosition ||
         type == kExactFloatValues;
}

// The length of the longest prefix of `text` within `limit` bytes that does not split a GBK
// double-byte character, so a cut text never ends in half a character.
size_t GbkCutLength(std::string_view text, size_t limit);

Bytes EncodeFollowTrunk(int32_t trunk);
Bytes EncodeStopFollowing();
Bytes EncodeSetBreakpoint(int32_t line, std::string_view file);
Bytes EncodeClearBreakpoint(int32_t line, std::string_view file);
Bytes EncodeClearFileBreakpoints(std::string_view file);
Bytes EncodePosition(int32_t line, std::string_view file);

struct ValueEntry {
  std::string_view name;
  int32_t value;
};
// Types 50, 60 and 100. At most kValuesPerDatagram entries belong in one datagram; the caller splits.
Bytes EncodeValues(DatagramType type, int32_t line, std::string_view function,
                   std::span<const ValueEntry> entries);
// Type 70: `text` is the batch, `pairCount` (name, value) pairs back to back.
Bytes EncodeTexts(int32_t line, std::string_view function, int32_t pairCount,
                  std::span<const uint8_t> text);

// A float value as the studio receives it: truncated toward zero; NaN reads 0 and values
// beyond the 32-bit range stop at its limits (a plain conversion would be undefined there).
int32_t TruncateToInt32(float value);

// A float value as type 100 carries it: its bits in the 32-bit value field, and back.
int32_t FloatBits(float value);
float FloatFromBits(int32_t bits);

int32_t ReadInt32(const uint8_t* at);

}  // namespace xvc::debuglink
