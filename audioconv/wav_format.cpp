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
  uint16_t channels;
  uint32_t rate;
  uint32_t bytesPerSecond;
  uint16_t blockAlign;
  uint16_t bits;
};

WavHeader Refused(WavCheck check) { return WavHeader{check, WavData{WavSamples::kPcm8, 0}}; }

// For the sample formats whose frames are whole bytes per channel, the fields must agree:
// a frame is one container of ceil(bits / 8) bytes per channel, and a second is `rate`
// frames. Formats of other tags (ADPCM, for one) pack blocks their own way, so they are not
// held to this; this library converts none of them.
bool Consistent(const FormatFields& f) {
  if (f.channels == 0 || f.bits == 0 || f.rate == 0) return false;
  const uint64_t frame = uint64_t(f.channels) * ((f.bits + 7u) / 8u);
  return f.blockAlign == frame && f.bytesPerSecond == uint64_t(f.rate) * frame;
}

WavHeader Classify(const FormatFields& f, uint64_t bytes) {
  if (f.tag != kFormatPcm && f.tag != kFormatAlaw) return Refused(WavCheck::kUnsupported);
  if (!Consistent(f)) return Refused(WavCheck::kMalformed);
  if (f.channels != 1 || f.rate != kRate) return Refused(WavCheck::kUnsupported);
  if (f.bits == 8) {
    return WavHeader{WavCheck::kReadable, WavData{f.tag == kFormatAlaw ? WavSamples::kAlaw : WavSamples::kPcm8, bytes}};
  }
  if (f.bits == 16 && f.tag == kFormatPcm) return WavHeader{WavCheck::kReadable, WavData{WavSamples::kPcm16, bytes}};
  return Refused(WavCheck::kUnsupported);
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

WavHeader ReadWavHeader(ByteSource& source) {
  uint8_t riff[12];
  if (source.Read(riff, sizeof riff) != sizeof riff || std::memcmp(riff, "RIFF", 4) != 0 ||
      std::memcmp(riff + 8, "WAVE", 4) != 0)
    return Refused(WavCheck::kMalformed);
  // The RIFF length is not trusted: writers that stream leave it wrong, and only the chunks
  // up to "data" matter here.
  std::optional<FormatFields> format;
  for (;;) {
    uint8_t chunk[8];
    if (source.Read(chunk, sizeof chunk) != sizeof chunk) return Refused(WavCheck::kMalformed);
    const uint32_t size = Get32(chunk + 4);
    if (std::memcmp(chunk, "data", 4) == 0) {
      // Samples before their format cannot be read.
      if (!format) return Refused(WavCheck::kMalformed);
      return Classify(*format, std::min<uint64_t>(size, source.Remaining()));
    }
    uint64_t skip = uint64_t(size) + (size & 1);  // chunks keep even offsets
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      uint8_t fields[16];
      if (size < sizeof fields || source.Read(fields, sizeof fields) != sizeof fields)
        return Refused(WavCheck::kMalformed);
      format = FormatFields{Get16(fields),      Get16(fields + 2),  Get32(fields + 4),
                            Get32(fields + 8), Get16(fields + 12), Get16(fields + 14)};
      skip -= sizeof fields;
    }
    if (!source.Skip(skip)) return Refused(WavCheck::kMalformed);
  }
}

}  // namespace xvc::audioconv
