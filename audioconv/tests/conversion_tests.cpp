// The exports on real files in a private folder: what each writes, the sizes, the statuses,
// and what is left on disk when a conversion cannot be done.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "audio_fixtures.h"
#include "audioconv/adpcm.h"
#include "audioconv/pumice.h"
#include "temp_dir.h"

namespace {

using namespace xvc::test;
namespace fs = std::filesystem;

// Every byte value, repeated past several of the converters' blocks.
std::string AllBytes(size_t repeats) {
  // Appending byte by byte keeps the zero byte that starts each run of 256, which a string literal
  // would treat as its end.
  std::string vox;
  for (size_t r = 0; r < repeats; ++r)
    for (int b = 0; b < 256; ++b) vox += char(b);
  return vox;
}

// What must follow a 16-bit header for these bytes: each becomes one little-endian sample, so the
// result is twice as long as the input.
std::string ExpandedReference(const std::string& vox) {
  std::string pcm;
  for (char c : vox) pcm += Le16(ReferenceExpand16(uint8_t(c)));
  return pcm;
}

// The header has 12 bytes of RIFF and WAVE, 26 of format chunk (18 plus its own 8), 12 of fact
// chunk and 8 of data chunk head, 58 together. The RIFF length leaves out the first 8 bytes, hence
// data + 50. The format block is 18 long because a zero extension size follows the usual 16 bytes.
// Rate and channel count are fixed at 8000 and 1, and the caller appends the samples itself.
std::string Header58(int tag, uint32_t perSecond, int align, int bits, uint32_t fact, uint32_t data) {
  return "RIFF" + Le32(data + 50) + "WAVEfmt " + Le32(18) + Le16(tag) + Le16(1) + Le32(8000) +
         Le32(perSecond) + Le16(align) + Le16(bits) + Le16(0) + "fact" + Le32(4) + Le32(fact) +
         "data" + Le32(data);
}

std::vector<int16_t> ExpandFile(const std::string& vox) {
  std::vector<int16_t> samples;
  for (char c : vox) samples.push_back(int16_t(ReferenceExpand16(uint8_t(c))));
  return samples;
}

// One byte per sample, so the result has half the length of the 16-bit data it stands for.
std::string CompressReference(const std::vector<int16_t>& samples) {
  std::string vox;
  for (int16_t s : samples) vox += char(ReferenceCompress16(s));
  return vox;
}

// ---- .vox to WAV ----

TEST(PcmtoWave, EmptyVoxGivesThe58ByteHeaderAlone) {
  TempDir dir;
  ASSERT_EQ(PcmtoWave(dir.Write("empty.vox", "").c_str(), dir.File("empty.wav").c_str()), PUMICE_DONE);
  const std::string wav = dir.Read("empty.wav");
  ASSERT_EQ(wav.size(), 58u);
  EXPECT_EQ(wav, Header58(1, 16000, 2, 16, 0, 0));
  // The two lengths are also read at their offsets, 4 for RIFF and 54 for data, so they are pinned
  // to plain numbers and not only to what Header58 builds.
  EXPECT_EQ(wav.substr(4, 4), Le32(50));
  EXPECT_EQ(wav.substr(54, 4), Le32(0));
}

TEST(PcmtoWave, WritesTheHeaderAndEveryByteExpanded) {
  TempDir dir;
  const std::string vox = AllBytes(9) + "\x55\xD5\x2A";  // 2307 bytes: blocks of 1000 and a rest
  ASSERT_EQ(PcmtoWave(dir.Write("in.vox", vox).c_str(), dir.File("out.wav").c_str()), PUMICE_DONE);
  // The fact chunk counts samples and the data chunk counts bytes: 2307 and 4614 here, with a RIFF
  // length of 4664.
  const uint32_t n = uint32_t(vox.size());
  EXPECT_EQ(dir.Read("out.wav"), Header58(1, 16000, 2, 16, n, 2 * n) + ExpandedReference(vox));
}

// One value of PcmtoWaveNew's last argument, with a function that builds the complete file
// expected from the .vox bytes, header included.
struct FormRow {
  const char* name;
  int32_t form;
  std::function<std::string(const std::string&)> expected;
};

class PcmtoWaveNewForm : public testing::TestWithParam<FormRow> {};

TEST_P(PcmtoWaveNewForm, WritesItsLayout) {
  TempDir dir;
  // 1281 bytes, an odd count. In the one-byte-per-sample forms the data chunk is then odd too, and
  // the expected file ends with the last sample, without a pad byte.
  const std::string vox = AllBytes(5) + "\x01";
  ASSERT_EQ(PcmtoWaveNew(dir.Write("in.vox", vox).c_str(), dir.File("out.wav").c_str(), GetParam().form),
            PUMICE_DONE);
  EXPECT_EQ(dir.Read("out.wav"), GetParam().expected(vox));
}

// Only form 0 puts the sample count in the fact chunk; the other two carry 0 there. Form 1 has
// format tag 6 and stores the bytes as they are, while forms 0 and 2 expand them and use tag 1.
INSTANTIATE_TEST_SUITE_P(
    Forms, PcmtoWaveNewForm,
    testing::Values(
        FormRow{"Pcm16", 0,
                [](const std::string& v) {
                  const auto n = uint32_t(v.size());
                  return Header58(1, 16000, 2, 16, n, 2 * n) + ExpandedReference(v);
                }},
        FormRow{"AlawCopiesTheBytes", 1,
                [](const std::string& v) { return Header58(6, 8000, 1, 8, 0, uint32_t(v.size())) + v; }},
        FormRow{"Pcm8", 2,
                [](const std::string& v) {
                  std::string pcm;
                  // The division drops the fraction toward zero before 128 is added, so small
                  // values of either sign give 128. Byte 0x00 expands to 5363, which gives 20 +
                  // 128 = 148. The results run from 1 to 255, and 0 does not occur.
                  for (char c : v) pcm += char(ReferenceExpand16(uint8_t(c)) / 256 + 128);
                  return Header58(1, 8000, 1, 8, 0, uint32_t(v.size())) + pcm;
                }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PcmtoWaveNew, EightBitFormKnownBytes) {
  TempDir dir;
  ASSERT_EQ(PcmtoWaveNew(dir.Write("in.vox", "\x2A\xAA\x55\xD5").c_str(), dir.File("out.wav").c_str(), 2),
            PUMICE_DONE);
  // 32767 / 256 = 127, -32767 / 256 = -127 (toward zero), then + 128.
  EXPECT_EQ(dir.Read("out.wav").substr(58), std::string("\xFF\x01\x80\x80"));
}

TEST(PcmtoWaveNew, FormZeroIsPcmtoWave) {
  TempDir dir;
  const std::string in = dir.Write("in.vox", AllBytes(3));
  ASSERT_EQ(PcmtoWave(in.c_str(), dir.File("a.wav").c_str()), PUMICE_DONE);
  ASSERT_EQ(PcmtoWaveNew(in.c_str(), dir.File("b.wav").c_str(), 0), PUMICE_DONE);
  EXPECT_EQ(dir.Read("a.wav"), dir.Read("b.wav"));
}

TEST(PcmtoWaveNew, OtherFormsAreUnsupportedAndTouchNoFile) {
  TempDir dir;
  const std::string in = dir.Write("in.vox", "abc");
  // The values lie just outside 0 to 2 and further off; 6 is the format tag that form 1 writes,
  // but it is not itself a form.
  for (int32_t form : {-1, 3, 6, 1000}) {
    EXPECT_EQ(PcmtoWaveNew(in.c_str(), dir.File("out.wav").c_str(), form), PUMICE_UNSUPPORTED) << form;
    // With a bad form and a missing source together, the form decides the status, so it has to be
    // judged before the lack of a source is reported.
    EXPECT_EQ(PcmtoWaveNew(dir.File("missing.vox").c_str(), dir.File("out.wav").c_str(), form),
              PUMICE_UNSUPPORTED) << form;
    EXPECT_FALSE(fs::exists(dir.File("out.wav"))) << form;
  }
}

TEST(PcmtoWave, SourceTooLongForTheRiffLengthsIsUnsupported) {
  TempDir dir;
  const std::string in = dir.Write("huge.vox", "");
  fs::resize_file(in, 0x80000000ull);  // sparse: 2n + 50 no longer fits 32 bits
  // Doubling 0x80000000 gives exactly 2^32, which wraps to 0 in 32 bits: a header written anyway
  // would claim to hold no samples.
  EXPECT_EQ(PcmtoWave(in.c_str(), dir.File("out.wav").c_str()), PUMICE_UNSUPPORTED);
  EXPECT_FALSE(fs::exists(dir.File("out.wav")));
}

// ---- WAV to .vox ----

TEST(WavetoPcm, TwoThousandBytesOfSixteenBitGiveAThousandBytes) {
  TempDir dir;
  const std::vector<int16_t> samples = TestSignal(1000);
  const std::string wav = Header58(1, 16000, 2, 16, 1000, 2000) + Pcm16Bytes(samples);
  ASSERT_EQ(WavetoPcm(dir.Write("in.wav", wav).c_str(), dir.File("out.vox").c_str()), PUMICE_DONE);
  const std::string vox = dir.Read("out.vox");
  ASSERT_EQ(vox.size(), 1000u);
  EXPECT_EQ(vox, CompressReference(samples));
}

TEST(WavetoPcm, EverySixteenBitSampleIsCompressedByTheFormula) {
  TempDir dir;
  std::vector<int16_t> samples;
  // The full 16-bit range, including -32768, whose magnitude is one more than the 32767 the law is
  // scaled by. It shares byte 0xAA with -32767.
  for (int s = -32768; s <= 32767; ++s) samples.push_back(int16_t(s));
  const std::string wav = CanonicalWav(1, 8000, 16000, 2, 16, Pcm16Bytes(samples));
  ASSERT_EQ(WavetoPcm(dir.Write("in.wav", wav).c_str(), dir.File("out.vox").c_str()), PUMICE_DONE);
  EXPECT_EQ(dir.Read("out.vox"), CompressReference(samples));
}

// The recorder's files have the 44-byte header: the first sample follows it at once.
TEST(WavetoPcm, RecorderWavKeepsItsFirstSamples) {
  TempDir dir;
  std::string data;
  // 37 is odd, so any 256 consecutive bytes of this pattern are all different. Lost or shifted
  // samples therefore show up in the comparison, which they might not in a constant signal.
  for (int i = 0; i < 3000; ++i) data += char((i * 37 + 11) & 0xFF);
  ASSERT_EQ(WavetoPcm(dir.Write("rec.wav", CanonicalWav(1, 8000, 8000, 1, 8, data)).c_str(),
                      dir.File("rec.vox").c_str()),
            PUMICE_DONE);
  std::string expected;
  // Unsigned 8-bit samples are centred on 128 and widened by 256. The first byte, 11, becomes (11
  // - 128) * 256 = -29952.
  for (char c : data) expected += char(ReferenceCompress16((uint8_t(c) - 128) * 256));
  const std::string vox = dir.Read("rec.vox");
  ASSERT_EQ(vox.size(), data.size());
  // 14 is 58 - 44: the samples that would be swallowed if the 58-byte header the converters write
  // were assumed here as well.
  EXPECT_EQ(vox.substr(0, 14), expected.substr(0, 14));
  EXPECT_EQ(vox, expected);
}

TEST(WavetoPcm, EightBitKnownBytes) {
  TempDir dir;
  // 0x80 is silence; 0xFF is 127 * 256 = 32512; 0x00 is -32768.
  const std::string wav = CanonicalWav(1, 8000, 8000, 1, 8, std::string("\x80\xFF\x00", 3));
  ASSERT_EQ(WavetoPcm(dir.Write("in.wav", wav).c_str(), dir.File("out.vox").c_str()), PUMICE_DONE);
  // The highest 8-bit sample does not reach the top code: 32512 / 32767 gives 126.8, truncated to
  // 126, which is byte 0x2B and not 0x2A.
  const std::string expected{char(0x55), char(ReferenceCompress16(32512)), char(0xAA)};
  EXPECT_EQ(dir.Read("out.vox"), expected);
}

// This holds only because the A-law form is copied in both directions. Expanding and compressing
// again would lower most codes by one, as the round trip through 16 bits further down allows.
TEST(WavetoPcm, AlawWavGivesBackTheVoxUnchanged) {
  TempDir dir;
  const std::string vox = AllBytes(11);
  ASSERT_EQ(PcmtoWaveNew(dir.Write("in.vox", vox).c_str(), dir.File("a.wav").c_str(), 1), PUMICE_DONE);
  ASSERT_EQ(WavetoPcm(dir.File("a.wav").c_str(), dir.File("back.vox").c_str()), PUMICE_DONE);
  EXPECT_EQ(dir.Read("back.vox"), vox);
}

TEST(WavetoPcm, OnlyTheDataChunkIsConverted) {
  TempDir dir;
  const std::string data = Pcm16Bytes({100, -100, 3000});
  // The first LIST chunk moves the data chunk 16 bytes past its canonical place, so it has to be
  // found by walking the chunks. The last one is also 16 bytes long and would add 8 false samples
  // if reading went on to the end of the file.
  const std::string wav = Riff(Chunk("fmt ", FormatFields(1, 1, 8000, 16000, 2, 16)) +
                               Chunk("LIST", "INFOjunk") + Chunk("data", data) + Chunk("LIST", "trailing"));
  ASSERT_EQ(WavetoPcm(dir.Write("in.wav", wav).c_str(), dir.File("out.vox").c_str()), PUMICE_DONE);
  EXPECT_EQ(dir.Read("out.vox"), CompressReference({100, -100, 3000}));
}

TEST(WavetoPcm, OddLastByteOfSixteenBitDataIsLeftOut) {
  TempDir dir;
  // The chunk declares 2001 bytes and Chunk adds a pad byte after them. Neither the lone byte nor
  // the pair it forms with the padding may become a 1001st sample.
  const std::string wav = CanonicalWav(1, 8000, 16000, 2, 16, Pcm16Bytes(TestSignal(1000)) + "x");
  ASSERT_EQ(WavetoPcm(dir.Write("in.wav", wav).c_str(), dir.File("out.vox").c_str()), PUMICE_DONE);
  EXPECT_EQ(dir.Read("out.vox").size(), 1000u);
}

// A table of headers, each with what WavetoPcm must make of it. What converts is held to the
// law written out plainly; what cannot be converted sample for sample (the header contradicts
// itself, or it is a form with another rate, channel count, sample size or law) is refused,
// rather than played as noise, and leaves no file behind.
struct HeaderRow {
  const char* name;
  // The complete file, header included.
  std::string wav;
  // Expected from CheckWave and from WavetoPcm alike.
  int32_t status;
  std::string vox;  // what a conversion writes
};

// The data every row carries: 24 bytes, 12 16-bit samples or 24 8-bit ones.
const std::string kData = Pcm16Bytes({0, 1, -1, 255, -256, 4000, -4000, 12345, -12345, 32767, -32768, 77});

// The fields go in unchecked, so a row can make them contradict each other, while the chunk and
// RIFF lengths are computed and stay correct.
std::string WavOf(int tag, int channels, uint32_t rate, uint32_t perSecond, int align, int bits,
                  const std::string& data = kData) {
  return Riff(Chunk("fmt ", FormatFields(tag, channels, rate, perSecond, align, bits)) + Chunk("data", data));
}

std::string FromUnsigned(const std::string& data) {
  std::string vox;
  // The cast has to come before the subtraction: where char is signed, byte 0xFF would otherwise
  // count as -1 and give -129 in place of 127.
  for (char c : data) vox += char(ReferenceCompress16((uint8_t(c) - 128) * 256));
  return vox;
}

// The empty vox is not compared with anything, since a refused row is checked only for the absence
// of an output file.
HeaderRow Refused(const char* name, std::string wav, int32_t status) { return {name, std::move(wav), status, ""}; }
// GoogleTest finds this by argument-dependent lookup and prints the row's name in its messages;
// without it the struct would be dumped as raw bytes.
void PrintTo(const HeaderRow& row, std::ostream* os) { *os << row.name; }

class WavetoPcmHeader : public testing::TestWithParam<HeaderRow> {};

TEST_P(WavetoPcmHeader, ConvertsOrRefuses) {
  const HeaderRow& row = GetParam();
  // The folder is new for each row, so an out.vox found in it can only come from this call.
  TempDir dir;
  const std::string in = dir.Write("in.wav", row.wav);
  EXPECT_EQ(CheckWave(in.c_str()), row.status) << "the check and the conversion agree";
  EXPECT_EQ(WavetoPcm(in.c_str(), dir.File("out.vox").c_str()), row.status);
  if (row.status == PUMICE_DONE) {
    EXPECT_EQ(dir.Read("out.vox"), row.vox);
  } else {
    EXPECT_FALSE(fs::exists(dir.File("out.vox")));
  }
}

// For PCM and A-law, align must be channels * bits / 8, rounded up to whole bytes, and bytes per
// second must be rate * align. Contradictions are PUMICE_BAD_HEADER; consistent fields in another
// form are PUMICE_UNSUPPORTED. Mono8AtSixteenKilobytes fails because 8000 * 1 is not 16000.
// NoChannels, NoBits and NoRate satisfy both products with zeros, so a zero has to be refused for
// itself. ImaAdpcm does not follow the PCM arithmetic (8000 * 256 is not 4055) and must still
// count as unsupported, so the tag matters before the products do.
INSTANTIATE_TEST_SUITE_P(
    Headers, WavetoPcmHeader,
    testing::Values(
        HeaderRow{"Mono8", WavOf(1, 1, 8000, 8000, 1, 8), PUMICE_DONE, FromUnsigned(kData)},
        HeaderRow{"Mono16", WavOf(1, 1, 8000, 16000, 2, 16), PUMICE_DONE, CompressReference(Pcm16Samples(kData))},
        HeaderRow{"Alaw", WavOf(6, 1, 8000, 8000, 1, 8), PUMICE_DONE, kData},
        HeaderRow{"Written58", Header58(1, 16000, 2, 16, 12, 24) + kData, PUMICE_DONE,
                  CompressReference(Pcm16Samples(kData))},
        // Well formed, but in a form that would need mixing, resampling or another law:
        Refused("Stereo8", WavOf(1, 2, 8000, 16000, 2, 8), PUMICE_UNSUPPORTED),
        Refused("Stereo16", WavOf(1, 2, 8000, 32000, 4, 16), PUMICE_UNSUPPORTED),
        Refused("StereoAlaw", WavOf(6, 2, 8000, 16000, 2, 8), PUMICE_UNSUPPORTED),
        Refused("Rate6000", WavOf(1, 1, 6000, 12000, 2, 16), PUMICE_UNSUPPORTED),
        Refused("Rate11025", WavOf(1, 1, 11025, 11025, 1, 8), PUMICE_UNSUPPORTED),
        Refused("Rate16000", WavOf(1, 1, 16000, 32000, 2, 16), PUMICE_UNSUPPORTED),
        Refused("Rate44100", WavOf(1, 1, 44100, 88200, 2, 16), PUMICE_UNSUPPORTED),
        Refused("Bits12", WavOf(1, 1, 8000, 16000, 2, 12), PUMICE_UNSUPPORTED),
        Refused("Bits24", WavOf(1, 1, 8000, 24000, 3, 24), PUMICE_UNSUPPORTED),
        Refused("Bits32", WavOf(1, 1, 8000, 32000, 4, 32), PUMICE_UNSUPPORTED),
        Refused("Alaw16Bits", WavOf(6, 1, 8000, 16000, 2, 16), PUMICE_UNSUPPORTED),
        Refused("MuLaw", WavOf(7, 1, 8000, 8000, 1, 8), PUMICE_UNSUPPORTED),
        Refused("Float", WavOf(3, 1, 8000, 32000, 4, 32), PUMICE_UNSUPPORTED),
        Refused("ImaAdpcm", WavOf(0x11, 1, 8000, 4055, 256, 4), PUMICE_UNSUPPORTED),
        Refused("Extensible", WavOf(0xFFFE, 1, 8000, 16000, 2, 16), PUMICE_UNSUPPORTED),
        // Fields that contradict one another:
        Refused("Mono8AtSixteenKilobytes", WavOf(1, 1, 8000, 16000, 1, 8), PUMICE_BAD_HEADER),
        Refused("Mono16AtEightKilobytes", WavOf(1, 1, 8000, 8000, 2, 16), PUMICE_BAD_HEADER),
        Refused("Stereo8AtEightKilobytes", WavOf(1, 2, 8000, 8000, 1, 8), PUMICE_BAD_HEADER),
        Refused("Stereo8WithMonoAlign", WavOf(1, 2, 8000, 16000, 1, 8), PUMICE_BAD_HEADER),
        Refused("Mono16WithAlignOne", WavOf(1, 1, 8000, 16000, 1, 16), PUMICE_BAD_HEADER),
        Refused("AlawAtSixteenKilobytes", WavOf(6, 1, 8000, 16000, 1, 8), PUMICE_BAD_HEADER),
        Refused("NoChannels", WavOf(1, 0, 8000, 0, 0, 8), PUMICE_BAD_HEADER),
        Refused("NoBits", WavOf(1, 1, 8000, 0, 0, 0), PUMICE_BAD_HEADER),
        Refused("NoRate", WavOf(1, 1, 0, 0, 1, 8), PUMICE_BAD_HEADER),
        // Not a WAV, or one cut short before its samples:
        Refused("Empty", "", PUMICE_BAD_HEADER),
        Refused("RawVox", AllBytes(1), PUMICE_BAD_HEADER),
        Refused("ShorterThanAHeader", Header58(1, 16000, 2, 16, 0, 0).substr(0, 57), PUMICE_BAD_HEADER),
        Refused("CutInFormat", WavOf(1, 1, 8000, 8000, 1, 8).substr(0, 30), PUMICE_BAD_HEADER),
        Refused("FormatBlockTooShort", Riff(Chunk("fmt ", FormatFields(1, 1, 8000, 8000, 1, 8).substr(0, 14)) +
                                             Chunk("data", kData)),
                PUMICE_BAD_HEADER),
        Refused("NoDataChunk", Riff(Chunk("fmt ", FormatFields(1, 1, 8000, 8000, 1, 8))), PUMICE_BAD_HEADER),
        Refused("DataBeforeFormat", Riff(Chunk("data", kData) + Chunk("fmt ", FormatFields(1, 1, 8000, 8000, 1, 8))),
                PUMICE_BAD_HEADER)),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CheckWave, AMissingOrUnreadableFileIsNoSource) {
  TempDir dir;
  EXPECT_EQ(CheckWave(dir.File("missing.wav").c_str()), PUMICE_NO_SOURCE);
  EXPECT_EQ(CheckWave(dir.Dir().c_str()), PUMICE_NO_SOURCE);
  EXPECT_EQ(CheckWave(nullptr), PUMICE_NO_SOURCE);
}

TEST(VoxWavRoundTrip, EveryCodeComesBackOrOneLower) {
  TempDir dir;
  const std::string vox = AllBytes(4);
  ASSERT_EQ(PcmtoWave(dir.Write("in.vox", vox).c_str(), dir.File("x.wav").c_str()), PUMICE_DONE);
  ASSERT_EQ(WavetoPcm(dir.File("x.wav").c_str(), dir.File("back.vox").c_str()), PUMICE_DONE);
  const std::string back = dir.Read("back.vox");
  ASSERT_EQ(back.size(), vox.size());
  for (size_t i = 0; i < vox.size(); ++i) {
    // Xor 0x55 uncovers the magnitude code, and the mask drops the sign, which is not compared
    // because negative zero 0xD5 returns as 0x55. A code falls by one where truncation leaves the
    // sample under its edge: 0x54 is code 1 and expands to 16, which compresses to code 0.
    const int m = (uint8_t(vox[i]) ^ 0x55) & 0x7F, mBack = (uint8_t(back[i]) ^ 0x55) & 0x7F;
    EXPECT_TRUE(mBack == m || mBack == m - 1) << i;
  }
}

// ---- ADPCM ----

TEST(PcmtoAd, WholeBlocksOf160BytesPerStartedBlockOf320) {
  TempDir dir;
  for (size_t n : {0u, 1u, 319u, 320u, 321u, 1000u}) {
    ASSERT_EQ(PcmtoAd(dir.Write("in.vox", std::string(n, '\x55')).c_str(), dir.File("out.ad").c_str()),
              PUMICE_DONE);
    // The division comes first so that it counts started blocks: 321 gives 640 / 320 = 2 blocks
    // and 320 bytes, and 0 gives none.
    EXPECT_EQ(dir.Read("out.ad").size(), (n + 319) / 320 * 160) << n;
  }
}

// The missing part of a last block is silence, the same as if the file had it.
TEST(PcmtoAd, PartialBlockIsCompletedWithSilence) {
  TempDir dir;
  const std::string vox = AllBytes(2).substr(0, 500);
  ASSERT_EQ(PcmtoAd(dir.Write("short.vox", vox).c_str(), dir.File("short.ad").c_str()), PUMICE_DONE);
  // 500 + 140 = 640, exactly two blocks. 0x55 is the byte for zero, so the padding has to be added
  // as .vox silence and then encoded like any other sample.
  ASSERT_EQ(PcmtoAd(dir.Write("full.vox", vox + std::string(140, '\x55')).c_str(), dir.File("full.ad").c_str()),
            PUMICE_DONE);
  EXPECT_EQ(dir.Read("short.ad"), dir.Read("full.ad"));
}

TEST(PcmtoAd, CodesAreTheCoderRunFromReset) {
  TempDir dir;
  std::string vox;
  for (int16_t s : TestSignal(640)) vox += char(ReferenceCompress16(s));
  ASSERT_EQ(PcmtoAd(dir.Write("in.vox", vox).c_str(), dir.File("out.ad").c_str()), PUMICE_DONE);
  // One coder runs through both blocks of the 640 samples. Its predictor and step index carry
  // over, so a converter that reset them at sample 320 would give different codes.
  ReferenceOki coder;
  std::string expected;
  for (size_t i = 0; i < vox.size(); i += 2) {
    // The coder is fed the 12-bit expansion of the .vox byte, not the original signal. The earlier
    // sample goes into the high four bits.
    const int high = coder.Encode(ReferenceExpand12(uint8_t(vox[i])));
    const int low = coder.Encode(ReferenceExpand12(uint8_t(vox[i + 1])));
    expected += char(high << 4 | low);
  }
  EXPECT_EQ(dir.Read("out.ad"), expected);
}

TEST(AdtoPcm, CodeZeroFromResetGivesTwo) {
  TempDir dir;
  // GoogleTest allows one capture of standard output at a time. The status is therefore kept and
  // asserted only after the capture has ended, since an ASSERT that returned earlier would leave
  // it open for the next test.
  testing::internal::CaptureStdout();
  const int32_t status = AdtoPcm(dir.Write("zero.ad", std::string(1, '\0')).c_str(), dir.File("out.vox").c_str());
  std::fflush(stdout);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(status, PUMICE_DONE);
  const std::string vox = dir.Read("out.vox");
  ASSERT_EQ(vox.size(), 320u);
  // Two codes 0: 2, then 4 (index stays 0); the rest of the block is silence.
  EXPECT_EQ(uint8_t(vox[0]), ReferenceCompress12(2));
  // The step stays at 16 and code 0 adds 16 >> 3 = 2 each time. Samples 2 and 4 have magnitude
  // codes 1 and 3, bytes 0x54 and 0x56. If the filling were decoded as more zero codes the value
  // would go on to 6 and 8, so the tail has to be written as silence.
  EXPECT_EQ(uint8_t(vox[1]), ReferenceCompress12(4));
  EXPECT_EQ(vox.substr(2), std::string(318, '\x55'));
}

TEST(AdtoPcm, WholeBlocksAndAProgressLineBeforeEach) {
  TempDir dir;
  struct Row {
    size_t bytes;
    const char* progress;
  };
  // The figure is the share of blocks already finished, truncated: 400 bytes start three blocks,
  // giving 0, 33 and 66. It is printed before a block, so 100 does not appear, and an empty file
  // prints nothing.
  for (const Row& row : {Row{0, ""}, Row{1, "\r 0%"}, Row{160, "\r 0%"}, Row{161, "\r 0%\r 50%"},
                         Row{400, "\r 0%\r 33%\r 66%"}}) {
    const std::string in = dir.Write("in.ad", std::string(row.bytes, '\x08'));
    testing::internal::CaptureStdout();
    const int32_t status = AdtoPcm(in.c_str(), dir.File("out.vox").c_str());
    std::fflush(stdout);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_EQ(status, PUMICE_DONE);
    EXPECT_EQ(dir.Read("out.vox").size(), (row.bytes + 159) / 160 * 320) << row.bytes;
    EXPECT_EQ(printed, row.progress) << row.bytes;
  }
}

// 4-bit ADPCM between two passes of the 8-bit law: the test signal comes back within 18 dB.
TEST(AdpcmRoundTrip, VoxThroughAdpcmAndBack) {
  TempDir dir;
  const std::vector<int16_t> signal = TestSignal(8000);
  const std::string vox = CompressReference(signal);
  ASSERT_EQ(PcmtoAd(dir.Write("in.vox", vox).c_str(), dir.File("x.ad").c_str()), PUMICE_DONE);
  testing::internal::CaptureStdout();
  const int32_t status = AdtoPcm(dir.File("x.ad").c_str(), dir.File("back.vox").c_str());
  std::fflush(stdout);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(status, PUMICE_DONE);
  const std::string back = dir.Read("back.vox");
  // The sizes agree only because 8000 is 25 whole blocks of 320; other lengths would come back
  // rounded up.
  ASSERT_EQ(back.size(), vox.size());
  // The reference is the .vox before ADPCM, not the original signal, so the loss of the first
  // compression is not counted. The first 200 samples are skipped while the coder's step grows
  // from its small starting size.
  const double snr = SnrDb(ExpandFile(vox), ExpandFile(back), 200);
  std::printf("vox -> ADPCM -> vox: %.1f dB\n", snr);
  EXPECT_GT(snr, 18);
}

// ---- ADPCM at 6000 samples per second ----

std::string AdpcmOf(const std::vector<int16_t>& samples) {
  xvc::audioconv::OkiAdpcm coder;
  std::string adpcm;
  for (size_t i = 0; i + 1 < samples.size(); i += 2) {
    // Dividing by 16 brings 16-bit samples into the coder's 12-bit range, 12000 to 750. The coder
    // keeps state from call to call, so the order matters: the initializers of one declaration run
    // left to right, and the high code is made first.
    const int high = coder.Encode(samples[i] / 16), low = coder.Encode(samples[i + 1] / 16);
    adpcm += char(high << 4 | low);
  }
  return adpcm;
}

// n bytes hold 2n samples, and going from 6000 to 8000 per second multiplies them by 4/3. The
// fraction is dropped over the file as a whole: 1 byte gives 2, 2 give 5 and 1001 give 2669.
// Rounding separately in each piece of a long file would miss the total.
TEST(Ad6ktoPcm, GivesEightThirdsOfTheByteCount) {
  TempDir dir;
  for (size_t n : {0u, 1u, 2u, 3u, 1000u, 1001u, 3001u, 60001u, 110000u}) {
    std::string adpcm = AdpcmOf(TestSignal(2 * n, 6000));
    ASSERT_EQ(Ad6ktoPcm(dir.Write("in.ad", adpcm).c_str(), dir.File("out.vox").c_str()), PUMICE_DONE);
    EXPECT_EQ(dir.Read("out.vox").size(), n * 8 / 3) << n;
  }
}

// A 500 Hz tone recorded at 6000 per second must play as 500 Hz at 8000 per second: against
// the ideal tone at the new rate the error stays small, while the unconverted samples (which
// would sound at 667 Hz) share nothing with it.
TEST(Ad6ktoPcm, ToneKeepsItsPitch) {
  TempDir dir;
  const std::vector<int16_t> tone6k = Tone(12000, 500, 6000, 12000);
  ASSERT_EQ(Ad6ktoPcm(dir.Write("in.ad", AdpcmOf(tone6k)).c_str(), dir.File("out.vox").c_str()), PUMICE_DONE);
  const std::vector<int16_t> converted = ExpandFile(dir.Read("out.vox"));
  ASSERT_EQ(converted.size(), 16000u);
  // Both tones last two seconds and start at phase zero, so the comparison is strict about time as
  // well as pitch. At 16 samples per period, a delay of a single sample would bring the ratio down
  // to about 8 dB.
  const std::vector<int16_t> ideal = Tone(16000, 500, 8000, 12000);
  const double snr = SnrDb(ideal, converted, 400);
  std::printf("500 Hz at 6 kHz ADPCM -> 8 kHz vox: %.1f dB against the ideal tone\n", snr);
  EXPECT_GT(snr, 15);
  // The control case: two unrelated tones of equal power give about -3 dB, which shows that the
  // limit of 15 does tell a converted file from an unconverted one. SnrDb stops at the end of the
  // shorter signal.
  EXPECT_LT(SnrDb(ideal, ExpandFile(CompressReference(tone6k)), 400), 3);
}

// ---- statuses ----

using Converter = std::function<int32_t(const char*, const char*)>;

// validSource has to be something the converter accepts, so that a failure in these tests comes
// from the paths and not from the content.
struct ExportRow {
  const char* name;
  Converter convert;
  std::string validSource;
};

class EveryConverter : public testing::TestWithParam<ExportRow> {
protected:
  // AdtoPcm reports progress on standard output; the tests keep it off the log.
  int32_t Run(const std::string& from, const std::string& to) {
    testing::internal::CaptureStdout();
    const int32_t status = GetParam().convert(from.c_str(), to.c_str());
    std::fflush(stdout);
    testing::internal::GetCapturedStdout();
    return status;
  }
  // Takes plain pointers because a null path cannot be passed through the std::string parameters
  // of Run.
  int32_t RunRaw(const char* from, const char* to) {
    testing::internal::CaptureStdout();
    const int32_t status = GetParam().convert(from, to);
    std::fflush(stdout);
    testing::internal::GetCapturedStdout();
    return status;
  }
  // GoogleTest builds a new fixture for each test, so every test starts with its own folder.
  TempDir dir;
};

TEST_P(EveryConverter, MissingSourceIsMinusOneAndCreatesNothing) {
  EXPECT_EQ(Run(dir.File("missing"), dir.File("out")), PUMICE_NO_SOURCE);
  EXPECT_FALSE(fs::exists(dir.File("out")));
}

TEST_P(EveryConverter, FolderAsSourceIsMinusOne) {
  fs::create_directory(dir.File("folder"));
  // On Linux a folder can be opened for reading and fails only when it is read, so a successful
  // open is not enough to accept a source.
  EXPECT_EQ(Run(dir.File("folder"), dir.File("out")), PUMICE_NO_SOURCE);
  EXPECT_FALSE(fs::exists(dir.File("out")));
}

TEST_P(EveryConverter, DestinationInAMissingFolderIsMinusTwo) {
  const std::string in = dir.Write("in", GetParam().validSource);
  // The source is sound here, so the status can only be about the destination, and the source must
  // come through unchanged.
  EXPECT_EQ(Run(in, dir.File("no/such/out")), PUMICE_NO_DESTINATION);
  EXPECT_EQ(dir.Read("in"), GetParam().validSource);
}

TEST_P(EveryConverter, SourceAsItsOwnDestinationIsMinusTwoAndKeepsTheSource) {
  const std::string in = dir.Write("in", GetParam().validSource);
  EXPECT_EQ(Run(in, in), PUMICE_NO_DESTINATION);
  // The link has a different path but leads to the same file, so comparing the names is not
  // enough. Opening it for writing with truncation would empty the source before it was read.
  fs::create_symlink(in, dir.File("alias"));
  EXPECT_EQ(Run(in, dir.File("alias")), PUMICE_NO_DESTINATION);
  EXPECT_EQ(dir.Read("in"), GetParam().validSource);
}

TEST_P(EveryConverter, MissingPathsAreStatusesNotCrashes) {
  const std::string in = dir.Write("in", GetParam().validSource);
  EXPECT_EQ(RunRaw(nullptr, dir.File("out").c_str()), PUMICE_NO_SOURCE);
  EXPECT_EQ(RunRaw(in.c_str(), nullptr), PUMICE_NO_DESTINATION);
}

// A destination that fills up is a failure, not a shorter file reported as done.
TEST_P(EveryConverter, FullDeviceIsMinusTwo) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const std::string in = dir.Write("in", GetParam().validSource);
  // Opening /dev/full succeeds and writing to it fails for lack of space. These outputs stay under
  // 1400 bytes, so a buffered writer may learn of the failure only when it flushes or closes.
  EXPECT_EQ(Run(in, "/dev/full"), PUMICE_NO_DESTINATION);
  // Cleaning up after a failed conversion must not extend to a device node, which a process with
  // enough rights could delete.
  EXPECT_TRUE(fs::exists("/dev/full"));
}

TEST_P(EveryConverter, ExistingDestinationIsReplaced) {
  const std::string in = dir.Write("in", GetParam().validSource);
  ASSERT_EQ(Run(in, dir.File("fresh")), PUMICE_DONE);
  // Longer than any output here, so a destination that was overwritten without being truncated
  // would keep a tail of z.
  dir.Write("out", std::string(100000, 'z'));
  ASSERT_EQ(Run(in, dir.File("out")), PUMICE_DONE);
  EXPECT_EQ(dir.Read("out"), dir.Read("fresh"));
}

// Serves as ADPCM input too, since any byte is a valid pair of 4-bit codes.
const std::string kSomeVox = AllBytes(2);
const std::string kSomeWav = CanonicalWav(1, 8000, 16000, 2, 16, Pcm16Bytes(TestSignal(700)));

// The lambdas fix the form so that PcmtoWaveNew fits the two-path signature; each form is then
// held to the same rules about paths as the other exports.
INSTANTIATE_TEST_SUITE_P(
    Exports, EveryConverter,
    testing::Values(ExportRow{"PcmtoWave", PcmtoWave, kSomeVox}, ExportRow{"WavetoPcm", WavetoPcm, kSomeWav},
                    ExportRow{"PcmtoWaveNew0", [](const char* a, const char* b) { return PcmtoWaveNew(a, b, 0); }, kSomeVox},
                    ExportRow{"PcmtoWaveNew1", [](const char* a, const char* b) { return PcmtoWaveNew(a, b, 1); }, kSomeVox},
                    ExportRow{"PcmtoWaveNew2", [](const char* a, const char* b) { return PcmtoWaveNew(a, b, 2); }, kSomeVox},
                    ExportRow{"PcmtoAd", PcmtoAd, kSomeVox}, ExportRow{"AdtoPcm", AdtoPcm, kSomeVox},
                    ExportRow{"Ad6ktoPcm", Ad6ktoPcm, kSomeVox}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
