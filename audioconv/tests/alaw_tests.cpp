// The companding law: every table value against the formula, the known bytes, and how far a
// value moves on a trip through the law.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "audio_fixtures.h"
#include "audioconv/alaw.h"
#include "audioconv/pumice.h"
#include "temp_dir.h"

namespace {

using namespace xvc::audioconv;
using namespace xvc::test;

TEST(LawTables, EveryExpansionIsTheFormulasValue) {
  const LawTables& law = Law();
  for (int b = 0; b < 256; ++b) {
    EXPECT_EQ(law.expand16[size_t(b)], ReferenceExpand16(uint8_t(b))) << "byte " << b;
    EXPECT_EQ(law.expand12[size_t(b)], ReferenceExpand12(uint8_t(b))) << "byte " << b;
  }
}

TEST(LawTables, EveryCompressionIsTheFormulasCode) {
  const LawTables& law = Law();
  for (int s = -32768; s <= 32767; ++s)
    ASSERT_EQ(Compress16(law, int16_t(s)), ReferenceCompress16(s)) << "sample " << s;
  for (int s = -2047; s <= 2047; ++s)
    ASSERT_EQ(Compress12(law, s), ReferenceCompress12(s)) << "sample " << s;
}

// The export expands through the same table the file converters use.
TEST(LawTables, PcmMtoWaveMExpandsEveryByteByTheFormula) {
  std::vector<uint8_t> vox(256);
  for (int b = 0; b < 256; ++b) vox[size_t(b)] = uint8_t(b);
  std::vector<int16_t> samples(256, 12345);
  ASSERT_EQ(PcmMtoWaveM(vox.data(), samples.data(), 256), PUMICE_DONE);
  for (int b = 0; b < 256; ++b) EXPECT_EQ(samples[size_t(b)], ReferenceExpand16(uint8_t(b))) << b;
}

TEST(LawTables, PcmMtoWaveMWithNothingToDoOrNoArrays) {
  int16_t sample = 7;
  const uint8_t byte = 0x2A;
  EXPECT_EQ(PcmMtoWaveM(&byte, &sample, 0), PUMICE_DONE);
  EXPECT_EQ(PcmMtoWaveM(nullptr, nullptr, -5), PUMICE_DONE);
  EXPECT_EQ(sample, 7);
  EXPECT_EQ(PcmMtoWaveM(nullptr, &sample, 1), PUMICE_UNSUPPORTED);
  EXPECT_EQ(PcmMtoWaveM(&byte, nullptr, 1), PUMICE_UNSUPPORTED);
  EXPECT_EQ(sample, 7);
}

struct ExpandRow {
  const char* name;
  uint8_t byte;
  int16_t sample16;
  int16_t sample12;
};

class KnownExpansion : public testing::TestWithParam<ExpandRow> {};

TEST_P(KnownExpansion, Gives) {
  const ExpandRow& row = GetParam();
  EXPECT_EQ(Law().expand16[row.byte], row.sample16);
  EXPECT_EQ(Law().expand12[row.byte], row.sample12);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, KnownExpansion,
    testing::Values(ExpandRow{"PositiveZero", 0x55, 0, 0}, ExpandRow{"NegativeZero", 0xD5, 0, 0},
                    ExpandRow{"FullScale", 0x2A, 32767, 2047},
                    ExpandRow{"NegativeFullScale", 0xAA, -32767, -2047},
                    ExpandRow{"FirstStep", 0x54, 16, 1},     // m = 1, linear part
                    ExpandRow{"SecondStep", 0x57, 32, 2},    // m = 2
                    ExpandRow{"OneBelowTop", 0x2B, 31384, 1960},  // m = 126, logarithmic part
                    ExpandRow{"ZeroByte", 0x00, 5363, 335}),     // m = 85: loud, not silence
    [](const auto& info) { return std::string(info.param.name); });

struct CompressRow {
  const char* name;
  int sample;
  bool twelveBit;
  uint8_t byte;
};

class KnownCompression : public testing::TestWithParam<CompressRow> {};

TEST_P(KnownCompression, Gives) {
  const CompressRow& row = GetParam();
  const uint8_t byte = row.twelveBit ? Compress12(Law(), row.sample) : Compress16(Law(), int16_t(row.sample));
  EXPECT_EQ(byte, row.byte);
}

INSTANTIATE_TEST_SUITE_P(
    Samples, KnownCompression,
    testing::Values(CompressRow{"Max16", 32767, false, 0x2A}, CompressRow{"Min16", -32767, false, 0xAA},
                    CompressRow{"Lowest16", -32768, false, 0xAA}, CompressRow{"Zero16", 0, false, 0x55},
                    CompressRow{"MinusOne16", -1, false, 0xD5},
                    CompressRow{"BelowFirstStep16", 16, false, 0x55},
                    CompressRow{"FirstStep16", 17, false, 0x54},
                    CompressRow{"Max12", 2047, true, 0x2B},  // 2047 / 2048 stays under code 127
                    CompressRow{"Min12", -2047, true, 0xAB}, CompressRow{"Zero12", 0, true, 0x55},
                    // The rate converter can overshoot the 12-bit range; the code must not
                    // grow into the sign bit.
                    CompressRow{"Above12", 3000, true, 0x2B}, CompressRow{"Below12", -3000, true, 0xAB}),
    [](const auto& info) { return std::string(info.param.name); });

// Both directions truncate: a value compressed and expanded comes back no larger, and short of
// it by less than one step of the law (16 near zero, about 4.2 % of the value elsewhere).
TEST(LawRoundTrip, SixteenBitSamplesComeBackWithinOneStep) {
  const LawTables& law = Law();
  int worst = 0, worstAt = 0;
  for (int s = -32767; s <= 32767; ++s) {
    const int back = law.expand16[Compress16(law, int16_t(s))];
    ASSERT_EQ(back < 0, s < 0 && back != 0) << s;
    const int loss = std::abs(s) - std::abs(back);
    const double bound = std::max(16.2, 0.0422 * std::abs(s)) + 1;
    ASSERT_GE(loss, 0) << s;
    ASSERT_LE(loss, bound) << s;
    if (loss > worst) worst = loss, worstAt = s;
  }
  std::printf("16-bit round trip: largest loss %d at sample %d\n", worst, worstAt);
}

// A byte expanded and compressed again comes back with the same code only at magnitudes 0
// and 127; every other code falls one lower, because the expanded value lies just under the
// code's lower edge once truncated.
TEST(LawRoundTrip, VoxBytesComeBackAtMostOneCodeLower) {
  const LawTables& law = Law();
  int same = 0;
  for (int b = 0; b < 256; ++b) {
    const uint8_t back = Compress16(law, law.expand16[size_t(b)]);
    const int m = (b ^ 0x55) & 0x7F, mBack = (back ^ 0x55) & 0x7F;
    if (m == 0) {
      EXPECT_EQ(back, 0x55) << b;  // negative zero becomes positive zero
      continue;
    }
    EXPECT_EQ(back & 0x80, b & 0x80) << b;
    EXPECT_TRUE(mBack == m || mBack == m - 1) << b;
    same += mBack == m;
  }
  EXPECT_EQ(same, 2);  // +127 and -127
}

}  // namespace
