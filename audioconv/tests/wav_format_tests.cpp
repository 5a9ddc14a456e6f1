// WAV headers: the three written layouts byte for byte, and the reader over the layouts it
// meets (the recorder's 44 bytes, our 58, other chunks between) and the ones it refuses.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "audio_fixtures.h"
#include "audioconv/wav_format.h"

namespace {

using namespace xvc::audioconv;
using namespace xvc::test;

// The library returns a fixed-size array. Turning it into a string lets a test compare it whole,
// or append sample bytes to make a complete file.
std::string Header(WavForm form, uint32_t n) {
  const auto h = WrittenWavHeader(form, n);
  return std::string(h.begin(), h.end());
}

// One written form and the 58 bytes its header must have; n counts source bytes, one per sample,
// not bytes of output data.
struct LayoutRow {
  const char* name;
  WavForm form;
  uint32_t n;
  std::string expected;
};

class WrittenLayout : public testing::TestWithParam<LayoutRow> {};

TEST_P(WrittenLayout, IsByteForByte) {
  const LayoutRow& row = GetParam();
  EXPECT_EQ(Header(row.form, row.n), row.expected);
}

// RIFF length, format tag, bytes per second, alignment, bits, fact count, data length.
std::string Layout(uint32_t riff, int tag, uint32_t perSecond, int align, int bits, uint32_t fact,
                   uint32_t data) {
  // The fields add up to 58 bytes. They are spelled out as literals instead of using the library's
  // constants, so a changed constant there shows up as a mismatch.
  return "RIFF" + Le32(riff) + "WAVEfmt " + Le32(18) + Le16(tag) + Le16(1) + Le32(8000) +
         Le32(perSecond) + Le16(align) + Le16(bits) + Le16(0) + "fact" + Le32(4) + Le32(fact) +
         "data" + Le32(data);
}

// The RIFF length is the data length plus 50, the header without its first 8 bytes: 1000 source
// bytes widen to 2000 in the 16-bit form, giving 2050. The row name becomes part of the test name,
// so it must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Forms, WrittenLayout,
    testing::Values(LayoutRow{"Pcm16", WavForm::kPcm16, 1000, Layout(2050, 1, 16000, 2, 16, 1000, 2000)},
                    LayoutRow{"Pcm16Empty", WavForm::kPcm16, 0, Layout(50, 1, 16000, 2, 16, 0, 0)},
                    LayoutRow{"Alaw", WavForm::kAlaw, 1000, Layout(1050, 6, 8000, 1, 8, 0, 1000)},
                    LayoutRow{"Pcm8", WavForm::kPcm8, 1000, Layout(1050, 1, 8000, 1, 8, 0, 1000)}),
    [](const auto& info) { return std::string(info.param.name); });

// Each form is tried on both sides of its limit. In the 16-bit form 2147483622 source bytes give
// 4294967294, and one more gives 4294967296, past 32 bits. The one-byte forms reach 4294967295
// exactly.
TEST(WrittenLayout, HeaderLengthsMustFitThirtyTwoBits) {
  EXPECT_TRUE(WavHeaderFits(WavForm::kPcm16, (0xFFFFFFFFull - 50) / 2));
  EXPECT_FALSE(WavHeaderFits(WavForm::kPcm16, (0xFFFFFFFFull - 50) / 2 + 1));
  EXPECT_TRUE(WavHeaderFits(WavForm::kAlaw, 0xFFFFFFFFull - 50));
  EXPECT_FALSE(WavHeaderFits(WavForm::kPcm8, 0xFFFFFFFFull - 49));
}

struct ReadRow {
  const char* name;
  std::string file;
  std::optional<WavSamples> samples;  // nullopt: refused, for the reason below
  // Length of the sample data after cutting to what the file holds, not the length its chunk
  // claims.
  uint64_t bytes;
  // Offset from the start of the file, just past the 8-byte "data" chunk header.
  size_t firstSampleAt;
  WavCheck refusal = WavCheck::kReadable;
};

// The two zeros only fill the row, since a refused row is compared by its reason alone.
ReadRow Refused(const char* name, std::string file, WavCheck why) {
  return ReadRow{name, std::move(file), std::nullopt, 0, 0, why};
}

class ReadLayout : public testing::TestWithParam<ReadRow> {};

TEST_P(ReadLayout, Finds) {
  const ReadRow& row = GetParam();
  MemorySource source(reinterpret_cast<const uint8_t*>(row.file.data()), row.file.size());
  const WavHeader header = ReadWavHeader(source);
  if (!row.samples) {
    EXPECT_EQ(header.check, row.refusal);
    return;
  }
  ASSERT_EQ(header.check, WavCheck::kReadable);
  EXPECT_EQ(header.data.samples, *row.samples);
  EXPECT_EQ(header.data.bytes, row.bytes);
  // ReadWavHeader must leave the source at the first sample, because the caller reads on from
  // there. Recorder44 has 54 bytes with 10 remaining, hence 44.
  EXPECT_EQ(row.file.size() - source.Remaining(), row.firstSampleAt);
}

// Arguments are tag, channels, rate, bytes per second, block alignment and bits. The reader checks
// that they agree: 16-bit mono needs alignment 2 and 16000 bytes per second.
const std::string kPcm8Format = FormatFields(1, 1, 8000, 8000, 1, 8);
const std::string kPcm16Format = FormatFields(1, 1, 8000, 16000, 2, 16);
const std::string kAlawFormat = FormatFields(6, 1, 8000, 8000, 1, 8);
// An even length, so it is whole 16-bit samples and needs no padding as a chunk.
const std::string kTenBytes = "0123456789";

// Overwrites in place and keeps the length, so the result differs from a valid file only in the
// replaced characters.
std::string Replace(std::string text, size_t at, const std::string& with) {
  return text.replace(at, with.size(), with);
}

// Offsets sum the 12-byte RIFF start, 8 bytes per chunk header and the padded chunk bodies.
// OddChunkIsPadded is 12 + (8 + 3 + 1) + (8 + 16) + 8 = 56. Among refusals, an unknown tag is
// unsupported before its fields are compared; for PCM and A-law, disagreeing fields are malformed
// before channels and rate are judged. So Stereo16, whose fields agree, is unsupported, while
// MonoAtStereoRate, with alignment 4 for a 2-byte frame, is malformed.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ReadLayout,
    testing::Values(
        ReadRow{"Recorder44", CanonicalWav(1, 8000, 8000, 1, 8, kTenBytes), WavSamples::kPcm8, 10, 44},
        ReadRow{"Written58", Header(WavForm::kPcm16, 5) + kTenBytes, WavSamples::kPcm16, 10, 58},
        ReadRow{"WrittenAlaw", Header(WavForm::kAlaw, 10) + kTenBytes, WavSamples::kAlaw, 10, 58},
        ReadRow{"ListChunkBetween",
                Riff(Chunk("fmt ", kPcm16Format) + Chunk("LIST", std::string("INFOISFT\x04\0\0\0sox!", 16)) +
                     Chunk("data", kTenBytes)),
                WavSamples::kPcm16, 10, 68},
        ReadRow{"OddChunkIsPadded",
                Riff(Chunk("JUNK", "abc") + Chunk("fmt ", kAlawFormat) + Chunk("data", kTenBytes)),
                WavSamples::kAlaw, 10, 56},
        ReadRow{"LongFormatBlock", Riff(Chunk("fmt ", kPcm8Format + std::string(24, 'x')) + Chunk("data", kTenBytes)),
                WavSamples::kPcm8, 10, 68},
        ReadRow{"DataLongerThanFileIsCut",
                Riff(Chunk("fmt ", kPcm8Format)) + "data" + Le32(0xFFFFFFFF) + kTenBytes,
                WavSamples::kPcm8, 10, 44},
        ReadRow{"TrailingChunkIsNotData",
                Riff(Chunk("fmt ", kPcm8Format) + Chunk("data", kTenBytes) + Chunk("LIST", "tail")),
                WavSamples::kPcm8, 10, 44},
        ReadRow{"EmptyData", CanonicalWav(1, 8000, 16000, 2, 16, ""), WavSamples::kPcm16, 0, 44},
        // Refused:
        Refused("Empty", "", WavCheck::kMalformed),
        Refused("NotRiff", Replace(CanonicalWav(1, 8000, 8000, 1, 8, kTenBytes), 0, "RIFX"), WavCheck::kMalformed),
        Refused("NotWave", Replace(CanonicalWav(1, 8000, 8000, 1, 8, kTenBytes), 8, "AVI "), WavCheck::kMalformed),
        Refused("Rate16000", CanonicalWav(1, 16000, 32000, 2, 16, kTenBytes), WavCheck::kUnsupported),
        Refused("Rate11025", CanonicalWav(1, 11025, 11025, 1, 8, kTenBytes), WavCheck::kUnsupported),
        Refused("Stereo16", Riff(Chunk("fmt ", FormatFields(1, 2, 8000, 32000, 4, 16)) + Chunk("data", kTenBytes)),
                WavCheck::kUnsupported),
        Refused("MonoAtStereoRate", CanonicalWav(1, 8000, 32000, 4, 16, kTenBytes), WavCheck::kMalformed),
        Refused("MuLaw", CanonicalWav(7, 8000, 8000, 1, 8, kTenBytes), WavCheck::kUnsupported),
        Refused("Float", CanonicalWav(3, 8000, 32000, 4, 32, kTenBytes), WavCheck::kUnsupported),
        Refused("NoDataChunk", Riff(Chunk("fmt ", kPcm8Format)), WavCheck::kMalformed),
        Refused("DataBeforeFormat", Riff(Chunk("data", kTenBytes) + Chunk("fmt ", kPcm8Format)), WavCheck::kMalformed),
        Refused("ShortFormatBlock", Riff(Chunk("fmt ", kPcm8Format.substr(0, 14)) + Chunk("data", kTenBytes)),
                WavCheck::kMalformed),
        Refused("ChunkRunsPastEnd", Riff("JUNK" + Le32(1000) + "abc"), WavCheck::kMalformed),
        Refused("CutInFormat", CanonicalWav(1, 8000, 8000, 1, 8, kTenBytes).substr(0, 30), WavCheck::kMalformed),
        Refused("CutInDataHeader", CanonicalWav(1, 8000, 8000, 1, 8, kTenBytes).substr(0, 40), WavCheck::kMalformed)),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
