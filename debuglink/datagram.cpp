/*
 * Turns debug-link messages into byte vectors and converts the values they carry. Each encoder
 * creates a Writer, which puts down the mark and type, then appends the fields in wire order and
 * hands the bytes over through Take. That order differs between types, so the append calls must
 * not be rearranged. Text fields are cut by GbkCutLength and padded to a fixed width, which keeps
 * every later field at its expected offset.
 */
#include "debuglink/datagram.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace xvc::debuglink {
namespace {

class Writer {
public:
  // The size only reserves memory; the fields appended decide the real length. For
  // EncodeFollowTrunk it is 5 mark bytes, 1 type byte and 4 for the trunk, 10 in all.
  explicit Writer(DatagramType type, size_t size) {
    m_bytes.reserve(size);
    m_bytes.assign(std::begin(kMark), std::end(kMark));
    m_bytes.push_back(type);
  }
  void Int32(int32_t value) {
    // Shifting the unsigned form sends the low byte first whatever the sign: 258 goes out as 02 01
    // 00 00.
    uint32_t bits = uint32_t(value);
    for (int shift = 0; shift < 32; shift += 8) m_bytes.push_back(uint8_t(bits >> shift));
  }
  // A text field keeps its terminating NUL: a longer text is cut to width - 1 bytes.
  void Text(std::string_view text, size_t width) {
    // Width must be at least 1, or the subtraction wraps. A 25-byte ASCII name in a 20-byte field
    // keeps 19 bytes and gets one zero.
    size_t used = GbkCutLength(text, width - 1);
    m_bytes.insert(m_bytes.end(), text.begin(), text.begin() + used);
    m_bytes.insert(m_bytes.end(), width - used, 0);
  }
  void Raw(std::span<const uint8_t> bytes) { m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end()); }
  // Moves the buffer out, so the writer is finished after this call.
  Bytes Take() { return std::move(m_bytes); }

private:
  Bytes m_bytes;
};

}  // namespace

// Scans from the start because a trailing byte can also lie in the lead range, so looking back
// from the cut could not tell them apart. With bytes 41 B0 A1 and limit 2, the pair would end at
// 3, so the result is 1.
size_t GbkCutLength(std::string_view text, size_t limit) {
  size_t at = 0;
  while (at < text.size()) {
    // 0x81..0xFE leads a double-byte character when a byte follows it.
    size_t width = (uint8_t(text[at]) >= 0x81 && uint8_t(text[at]) <= 0xFE && at + 1 < text.size()) ? 2 : 1;
    if (at + width > limit) break;
    at += width;
  }
  return at;
}

Bytes EncodeFollowTrunk(int32_t trunk) {
  Writer out(kFollowTrunk, 10);
  out.Int32(trunk);
  return out.Take();
}

Bytes EncodeStopFollowing() { return Writer(kStopFollowing, 6).Take(); }

Bytes EncodeSetBreakpoint(int32_t line, std::string_view file) {
  Writer out(kSetBreakpoint, 260);
  out.Text(file, kFileField);
  out.Int32(line);
  return out.Take();
}

// The line precedes the file here, the reverse of EncodeSetBreakpoint.
Bytes EncodeClearBreakpoint(int32_t line, std::string_view file) {
  Writer out(kClearBreakpoint, 260);
  out.Int32(line);
  out.Text(file, kFileField);
  return out.Take();
}

Bytes EncodeClearFileBreakpoints(std::string_view file) {
  Writer out(kClearFileBreakpoints, 256);
  out.Text(file, kFileField);
  return out.Take();
}

Bytes EncodePosition(int32_t line, std::string_view file) {
  Writer out(kPosition, 260);
  out.Text(file, kFileField);
  out.Int32(line);
  return out.Take();
}

Bytes EncodeValues(DatagramType type, int32_t line, std::string_view function,
                   std::span<const ValueEntry> entries) {
  // Two entries reserve 34 + 2 * 24 = 82 bytes.
  Writer out(type, kValuesHeadSize + kValueEntrySize * entries.size());
  out.Int32(int32_t(entries.size()));
  out.Int32(line);
  out.Text(function, kNameField);
  for (const ValueEntry& entry : entries) {
    out.Text(entry.name, kNameField);
    out.Int32(entry.value);
  }
  return out.Take();
}

Bytes EncodeTexts(int32_t line, std::string_view function, int32_t pairCount,
                  std::span<const uint8_t> text) {
  Writer out(kTextValues, kTextsHeadSize + text.size());
  out.Int32(pairCount);
  out.Int32(int32_t(text.size()));
  out.Int32(line);
  out.Text(function, kNameField);
  out.Raw(text);
  return out.Take();
}

int32_t TruncateToInt32(float value) {
  // NaN fails both range comparisons below, so without this test it would reach the undefined
  // cast.
  if (std::isnan(value)) return 0;
  // 2^31 is exact in a float; every float below it truncates to a representable int32.
  if (value >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
  if (value <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return int32_t(value);
}

int32_t FloatBits(float value) { return std::bit_cast<int32_t>(value); }

float FloatFromBits(int32_t bits) { return std::bit_cast<float>(bits); }

// Reads byte by byte, so the address needs no alignment, but four bytes must be readable there.
// Widening to unsigned first keeps a high top byte from shifting into a sign bit.
int32_t ReadInt32(const uint8_t* at) {
  return int32_t(uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24);
}

// The packed records handed to callbacks are read in place, and a float's bits travel as they
// lie in memory.
static_assert(std::endian::native == std::endian::little);
static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559);

}  // namespace xvc::debuglink
