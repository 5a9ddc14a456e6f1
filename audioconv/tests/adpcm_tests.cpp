// The OKI ADPCM coder: its step table, decoding from the reset state by hand-worked codes,
// the limits of prediction and index, and an encoder that stays in step with the decoder.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "audio_fixtures.h"
#include "audioconv/adpcm.h"

namespace {

using namespace xvc::audioconv;
using namespace xvc::test;

TEST(OkiSteps, FortyNineStepsFrom16To1552GrowingAboutTenPercent) {
  ASSERT_EQ(kOkiSteps.size(), 49u);
  EXPECT_EQ(kOkiSteps.front(), 16);
  EXPECT_EQ(kOkiSteps[8], 34);
  EXPECT_EQ(kOkiSteps[16], 73);
  EXPECT_EQ(kOkiSteps[24], 157);
  EXPECT_EQ(kOkiSteps[32], 337);
  EXPECT_EQ(kOkiSteps[40], 724);
  EXPECT_EQ(kOkiSteps.back(), 1552);
  for (size_t i = 1; i < kOkiSteps.size(); ++i) {
    const double growth = double(kOkiSteps[i]) / kOkiSteps[i - 1];
    EXPECT_GT(growth, 1.05) << i;
    EXPECT_LT(growth, 1.14) << i;
  }
}

struct DecodeRow {
  const char* name;
  std::vector<uint8_t> codes;
  std::vector<int> samples;
  int finalIndex;
};

class DecodeFromReset : public testing::TestWithParam<DecodeRow> {};

TEST_P(DecodeFromReset, Gives) {
  const DecodeRow& row = GetParam();
  OkiAdpcm coder;
  std::vector<int> samples;
  for (uint8_t code : row.codes) samples.push_back(coder.Decode(code));
  EXPECT_EQ(samples, row.samples);
  EXPECT_EQ(coder.index(), row.finalIndex);
}

// Step 16 at index 0: delta = 2 (step / 8), +16 for bit 4, +8 for bit 2, +4 for bit 1.
INSTANTIATE_TEST_SUITE_P(
    Codes, DecodeFromReset,
    testing::Values(DecodeRow{"ZeroGivesTwoAndKeepsIndexZero", {0}, {2}, 0},
                    DecodeRow{"SignOnly", {8}, {-2}, 0},
                    DecodeRow{"Bit1", {1}, {6}, 0},
                    DecodeRow{"Bit2", {2}, {10}, 0},
                    DecodeRow{"Bit4MovesIndexBy2", {4}, {18}, 2},
                    DecodeRow{"Largest", {7}, {30}, 8},
                    DecodeRow{"LargestNegative", {15}, {-30}, 8},
                    // index 8 has step 34: 4 + 34 + 17 + 8 = 63; index 16 has step 73: 9 + 73 = 82
                    DecodeRow{"IndexClimbs", {7, 7, 12}, {30, 93, 11}, 18},
                    DecodeRow{"IndexFallsBackToZero", {4, 0, 0, 0}, {18, 20, 22, 24}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OkiAdpcm, PredictionAndIndexStopAtTheirLimits) {
  OkiAdpcm coder;
  for (int i = 0; i < 100; ++i) coder.Decode(7);
  EXPECT_EQ(coder.predicted(), 2047);
  EXPECT_EQ(coder.index(), 48);
  for (int i = 0; i < 100; ++i) coder.Decode(15);
  EXPECT_EQ(coder.predicted(), -2047);
  EXPECT_EQ(coder.index(), 48);
  coder.Reset();
  EXPECT_EQ(coder.predicted(), 0);
  EXPECT_EQ(coder.index(), 0);
}

// From reset, 100 is 6.25 steps of 16: bit 4 (16), bit 2 (8) and bit 1 (4) all fit.
TEST(OkiAdpcm, EncodesByTheStepThresholds) {
  struct Row {
    int sample;
    uint8_t code;
  };
  for (const Row& row : {Row{100, 7}, Row{0, 0}, Row{-1, 8}, Row{3, 0}, Row{4, 1}, Row{-8, 10},
                         Row{-16, 12}, Row{19, 4}, Row{-30, 15}}) {
    OkiAdpcm coder;
    EXPECT_EQ(coder.Encode(row.sample), row.code) << row.sample;
  }
}

// The coder's tables against the coder's rules written out plainly: the same codes and the
// same predictions on signals that reach every step index and both limits.
TEST(OkiAdpcm, MatchesThePlainRulesCodeForCode) {
  std::vector<int> signal;
  uint32_t noise = 1;
  for (int i = 0; i < 200000; ++i) {
    noise = noise * 1664525 + 1013904223;
    const int white = int(noise >> 20) - 2048;                 // full-scale noise
    const int square = (i / 37) % 2 ? 2047 : -2047;            // drives both limits
    const int quiet = int(noise >> 28) - 8;                    // keeps the index low
    const int phase = (i / 20000) % 3;
    signal.push_back(phase == 0 ? white : phase == 1 ? square : quiet);
  }
  OkiAdpcm coder, decoder;
  ReferenceOki reference, referenceDecoder;
  for (size_t n = 0; n < signal.size(); ++n) {
    const uint8_t code = coder.Encode(signal[n]);
    ASSERT_EQ(code, reference.Encode(signal[n])) << n;
    ASSERT_EQ(coder.predicted(), reference.p) << n;
    ASSERT_EQ(coder.index(), reference.i) << n;
    // And any code at any state decodes alike.
    const uint8_t any = uint8_t(noise = noise * 1664525 + 1013904223) >> 4;
    ASSERT_EQ(decoder.Decode(any), referenceDecoder.Decode(any)) << n;
    ASSERT_EQ(decoder.index(), referenceDecoder.i) << n;
  }
}

// The decoder, fed the encoder's codes, reproduces the encoder's own prediction sample for
// sample, so a file decodes to what its encoder aimed at.
TEST(OkiAdpcm, EncoderTracksTheDecoderAndTheSignal) {
  const std::vector<int16_t> signal = TestSignal(16000);
  OkiAdpcm encoder, decoder;
  std::vector<int16_t> reference, decoded;
  for (int16_t s : signal) {
    const int twelveBit = s / 16;
    const uint8_t code = encoder.Encode(twelveBit);
    ASSERT_LT(code, 16);
    const int16_t out = decoder.Decode(code);
    ASSERT_EQ(out, encoder.predicted());
    reference.push_back(int16_t(twelveBit));
    decoded.push_back(out);
  }
  const double snr = SnrDb(reference, decoded, 200);
  std::printf("ADPCM coder alone on the test signal: %.1f dB\n", snr);
  EXPECT_GT(snr, 20);
}

}  // namespace
