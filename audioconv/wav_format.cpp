/*
 * Builds the fixed header put before converted samples, and finds the samples in an existing WAV
 * by walking its chunks forward. Writing works in 32-bit lengths, so WavHeaderFits has to be asked
 * before WrittenWavHeader, which does not check. Reading remembers the format fields until "data"
 * turns up and classifies them only then. On success the source stands at the first sample byte;
 * after a refusal it may stand anywhere.
 */
#include "audioconv/wav_format.h"

#include <algorithm>
#include <cstring>

namespace xvc::audioconv {

namespace {

constexpr uint32_t kRate = 8000;
constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatAlaw = 6;

void Put16(uint8_t* at, uint32_t value) {
  at[0] = uint8_t(value);
  at[1] = uint8_t(value >> 8);
}
void Put32(uint8_t* at, uint32_t value) {
  Put16(at, value);
  Put16(at + 2, value >> 16);
}
uint16_t Get16(const uint8_t* at) { return uint16_t(at[0] | at[1] << 8); }
// The upper half is widened to unsigned before the shift, since a 16-bit value promotes to signed
// int and 0x8000 or more would run into the sign bit.
uint32_t Get32(const uint8_t* at) { return Get16(at) | uint32_t(Get16(at + 2)) << 16; }

uint64_t BytesPerSourceByte(WavForm form) { return form == WavForm::kPcm16 ? 2 : 1; }

// The format fields that decide how the samples are read.
struct FormatFields {
  uint16_t tag;
  uint32_t rate;
  uint32_t bytesPerSecond;
};

// At a fixed 8000 Hz mono, bytes per second gives the sample width: 8000 is one byte, 16000 two.
std::optional<WavSamples> Classify(const FormatFields& f) {
  if (f.rate != kRate) return std::nullopt;
  if (f.tag == kFormatAlaw && f.bytesPerSecond == 8000) return WavSamples::kAlaw;
  if (f.tag == kFormatPcm && f.bytesPerSecond == 8000) return WavSamples::kPcm8;
  if (f.tag == kFormatPcm && f.bytesPerSecond == 16000) return WavSamples::kPcm16;
  return std::nullopt;
}

}  // namespace

// The sum is made in 64 bits, so a length beyond 32 bits is seen here instead of wrapping.
bool WavHeaderFits(WavForm form, uint64_t sourceBytes) {
  return BytesPerSourceByte(form) * sourceBytes + (kWrittenHeaderSize - 8) <= UINT32_MAX;
}

std::array<uint8_t, kWrittenHeaderSize> WrittenWavHeader(WavForm form, uint32_t sourceBytes) {
  const bool wide = form == WavForm::kPcm16;
  const uint32_t dataBytes = wide ? 2 * sourceBytes : sourceBytes;
  std::array<uint8_t, kWrittenHeaderSize> h{};
  std::memcpy(&h[0], "RIFF", 4);
  Put32(&h[4], dataBytes + uint32_t(kWrittenHeaderSize - 8));
  std::memcpy(&h[8], "WAVEfmt ", 8);
  Put32(&h[16], 18);
  Put16(&h[20], form == WavForm::kAlaw ? kFormatAlaw : kFormatPcm);
  Put16(&h[22], 1);
  Put32(&h[24], kRate);
  Put32(&h[28], wide ? 2 * kRate : kRate);
  Put16(&h[32], wide ? 2 : 1);
  Put16(&h[34], wide ? 16 : 8);
  Put16(&h[36], 0);
  std::memcpy(&h[38], "fact", 4);
  Put32(&h[42], 4);
  // Only the 16-bit form counts its samples here; the other two leave the count 0.
  Put32(&h[46], wide ? sourceBytes : 0);
  std::memcpy(&h[50], "data", 4);
  Put32(&h[54], dataBytes);
  return h;
}

std::optional<WavData> ReadWavHeader(ByteSource& source) {
  uint8_t riff[12];
  if (source.Read(riff, sizeof riff) != sizeof riff || std::memcmp(riff, "RIFF", 4) != 0 ||
      std::memcmp(riff + 8, "WAVE", 4) != 0)
    return std::nullopt;
  // The RIFF length is not trusted: writers that stream leave it wrong, and only the chunks
  // up to "data" matter here.
  std::optional<FormatFields> format;
  // Each pass consumes at least an 8-byte chunk header, so a finite source ends the loop by
  // "data", a short read or a failed skip.
  for (;;) {
    uint8_t chunk[8];
    if (source.Read(chunk, sizeof chunk) != sizeof chunk) return std::nullopt;
    const uint32_t size = Get32(chunk + 4);
    if (std::memcmp(chunk, "data", 4) == 0) {
      if (!format) return std::nullopt;  // samples before their format cannot be read
      const auto samples = Classify(*format);
      if (!samples) return std::nullopt;
      return WavData{*samples, std::min<uint64_t>(size, source.Remaining())};
    }
    // Widened first, so a size of 0xFFFFFFFF plus its pad byte does not wrap to 0.
    uint64_t skip = uint64_t(size) + (size & 1);  // chunks keep even offsets
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      uint8_t fields[16];
      if (size < sizeof fields || source.Read(fields, sizeof fields) != sizeof fields)
        return std::nullopt;
      format = FormatFields{Get16(fields), Get32(fields + 4), Get32(fields + 8)};
      // The fields are already read, so only the rest is skipped: 2 bytes of an 18-byte block.
      skip -= sizeof fields;
    }
    if (!source.Skip(skip)) return std::nullopt;
  }
}

}  // namespace xvc::audioconv
