// Cross-checks against sox, the outside anchor: sox must read the WAV files we write, we must
// read the WAV files sox writes, and the two ADPCM coders must understand each other's files.
//
// sox's OKI decoder rounds a step's delta as ((2m + 1) * step) >> 3 where ours adds the
// shifted parts (step >> 3, step, step >> 1, step >> 2). Both sides then keep their own
// prediction, so a file decoded by the other coder drifts by these rounding differences. The
// tests pin that down: with that one change, a plain decoder reproduces sox's output exactly
// (same table, index rule, nibble order and reset state), and the drift stays within the
// bounds asserted below.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "audio_fixtures.h"
#include "audioconv/adpcm.h"
#include "audioconv/pumice.h"
#include "temp_dir.h"

namespace {

using namespace xvc::test;
using xvc::audioconv::kOkiIndexShift;
using xvc::audioconv::kOkiSteps;

std::string AllBytes() {
  std::string vox;
  for (int r = 0; r < 4; ++r)
    for (int b = 0; b < 256; ++b) vox += char(b);
  return vox;
}

std::vector<int16_t> ExpandVox(const std::string& vox) {
  std::vector<int16_t> samples;
  for (char c : vox) samples.push_back(int16_t(ReferenceExpand16(uint8_t(c))));
  return samples;
}

std::vector<uint8_t> Codes(const std::string& adpcm) {
  std::vector<uint8_t> codes;
  for (char c : adpcm) {
    codes.push_back(uint8_t(c) >> 4);
    codes.push_back(uint8_t(c) & 0x0F);
  }
  return codes;
}

// sox's rounding of the delta, in 16-bit units as sox writes them.
std::vector<int16_t> DecodeAsSox(const std::vector<uint8_t>& codes) {
  int predicted = 0, index = 0;
  std::vector<int16_t> out;
  for (uint8_t code : codes) {
    const int step = kOkiSteps[size_t(index)];
    int delta = ((2 * (code & 7) + 1) * step) >> 3;
    if (code & 8) delta = -delta;
    predicted = std::clamp(predicted + delta, -2048, 2047);
    index = std::clamp(index + kOkiIndexShift[code & 7], 0, 48);
    out.push_back(int16_t(predicted * 16));
  }
  return out;
}

int32_t QuietAdtoPcm(const std::string& from, const std::string& to) {
  testing::internal::CaptureStdout();
  const int32_t status = AdtoPcm(from.c_str(), to.c_str());
  std::fflush(stdout);
  testing::internal::GetCapturedStdout();
  return status;
}

// ---- sox reads what we write ----

TEST(SoxReads, OurSixteenBitWavSampleForSample) {
  TempDir dir;
  const std::string vox = AllBytes();
  ASSERT_EQ(PcmtoWave(dir.Write("in.vox", vox).c_str(), dir.File("out.wav").c_str()), PUMICE_DONE);
  ASSERT_EQ(RunSox({"-V1", dir.File("out.wav"), "-t", "s16", dir.File("sox.raw")}), 0);
  std::vector<int16_t> ours(vox.size());
  ASSERT_EQ(PcmMtoWaveM(reinterpret_cast<const uint8_t*>(vox.data()), ours.data(), int32_t(vox.size())),
            PUMICE_DONE);
  EXPECT_EQ(Pcm16Samples(dir.Read("sox.raw")), ours);
}

TEST(SoxReads, OurEightBitWavByteForByte) {
  TempDir dir;
  const std::string vox = AllBytes();
  ASSERT_EQ(PcmtoWaveNew(dir.Write("in.vox", vox).c_str(), dir.File("out.wav").c_str(), 2), PUMICE_DONE);
  ASSERT_EQ(RunSox({"-V1", dir.File("out.wav"), "-t", "u8", dir.File("sox.raw")}), 0);
  EXPECT_EQ(dir.Read("sox.raw"), dir.Read("out.wav").substr(58));
}

// The A-law form carries our bytes unchanged under the WAV tag for A-law. sox decodes the tag
// with the segmented telephone law, whose sign bit means the opposite: it hears our audio
// upside down (inaudible) and within a few percent of our magnitudes.
TEST(SoxReads, OurAlawWavAsTheSegmentedLawInverted) {
  TempDir dir;
  const std::string vox = AllBytes();
  ASSERT_EQ(PcmtoWaveNew(dir.Write("in.vox", vox).c_str(), dir.File("out.wav").c_str(), 1), PUMICE_DONE);
  ASSERT_EQ(RunSox({"-V1", dir.File("out.wav"), "-t", "s16", dir.File("sox.raw")}), 0);
  const std::vector<int16_t> sox = Pcm16Samples(dir.Read("sox.raw"));
  const std::vector<int16_t> ours = ExpandVox(vox);
  ASSERT_EQ(sox.size(), ours.size());
  double worst = 0;
  for (size_t i = 0; i < ours.size(); ++i) {
    const int deviation = std::abs(sox[i] + ours[i]);
    EXPECT_LE(deviation, 0.04 * std::abs(ours[i]) + 8) << "byte " << i % 256;
    if (std::abs(ours[i]) > 1000) worst = std::max(worst, double(deviation) / std::abs(ours[i]));
  }
  std::printf("sox on our A-law WAV: inverted, magnitudes within %.2f %% above 1000\n", 100 * worst);
}

// ---- we read what sox writes ----

TEST(SoxWrites, WavFilesWeConvert) {
  TempDir dir;
  const std::vector<int16_t> signal = TestSignal(4000);
  dir.Write("sig.raw", Pcm16Bytes(signal));
  const std::vector<std::string> raw = {"-t", "s16", "-r", "8000", "-c", "1", dir.File("sig.raw")};
  auto sox = [&](std::vector<std::string> output) {
    std::vector<std::string> arguments = {"-V1", "-D"};
    arguments.insert(arguments.end(), raw.begin(), raw.end());
    arguments.insert(arguments.end(), output.begin(), output.end());
    return RunSox(arguments);
  };
  ASSERT_EQ(sox({"-e", "signed", "-b", "16", dir.File("s16.wav")}), 0);
  ASSERT_EQ(sox({"-e", "unsigned", "-b", "8", dir.File("u8.wav")}), 0);
  ASSERT_EQ(sox({"-e", "a-law", dir.File("alaw.wav")}), 0);
  ASSERT_EQ(sox({"-t", "u8", dir.File("u8.raw")}), 0);
  ASSERT_EQ(sox({"-t", "al", dir.File("alaw.raw")}), 0);

  ASSERT_EQ(WavetoPcm(dir.File("s16.wav").c_str(), dir.File("s16.vox").c_str()), PUMICE_DONE);
  std::string expected;
  for (int16_t s : signal) expected += char(ReferenceCompress16(s));
  EXPECT_EQ(dir.Read("s16.vox"), expected);

  ASSERT_EQ(WavetoPcm(dir.File("u8.wav").c_str(), dir.File("u8.vox").c_str()), PUMICE_DONE);
  expected.clear();
  for (char b : dir.Read("u8.raw")) expected += char(ReferenceCompress16((uint8_t(b) - 128) * 256));
  EXPECT_EQ(dir.Read("u8.vox"), expected);

  // A-law bytes travel unchanged; sox's header (18-byte format block, "fact") is skipped.
  ASSERT_EQ(WavetoPcm(dir.File("alaw.wav").c_str(), dir.File("alaw.vox").c_str()), PUMICE_DONE);
  EXPECT_EQ(dir.Read("alaw.vox"), dir.Read("alaw.raw"));
}

// ---- ADPCM both ways ----

// sox encodes a 16-bit WAV to OKI ADPCM; our AdtoPcm decodes it. sox's own decoder is the
// reference; ours drifts from it by the delta rounding only.
TEST(SoxAdpcm, OurAdtoPcmDecodesSoxVox) {
  TempDir dir;
  const std::vector<int16_t> signal = TestSignal(16000);
  dir.Write("sig.wav", CanonicalWav(1, 8000, 16000, 2, 16, Pcm16Bytes(signal)));
  // -D: no dither, so sox encodes the same codes on every run.
  ASSERT_EQ(RunSox({"-V1", "-D", dir.File("sig.wav"), "-t", "vox", dir.File("sox.vox")}), 0);
  ASSERT_EQ(RunSox({"-V1", "-t", "vox", "-r", "8000", dir.File("sox.vox"), "-t", "s16", dir.File("sox.raw")}), 0);
  const std::string adpcm = dir.Read("sox.vox");
  ASSERT_EQ(adpcm.size(), signal.size() / 2);
  const std::vector<int16_t> soxDecoded = Pcm16Samples(dir.Read("sox.raw"));
  ASSERT_EQ(soxDecoded, DecodeAsSox(Codes(adpcm)));

  ASSERT_EQ(QuietAdtoPcm(dir.File("sox.vox"), dir.File("ours.vox")), PUMICE_DONE);
  const std::string oursVox = dir.Read("ours.vox");
  ASSERT_EQ(oursVox.size(), (adpcm.size() + 159) / 160 * 320);
  const std::vector<int16_t> ours = ExpandVox(oursVox.substr(0, signal.size()));
  // Ours, code for code, before the law: the shifted parts added on sox's codes.
  const std::vector<uint8_t> codes = Codes(adpcm);
  xvc::audioconv::OkiAdpcm coder;
  int drift = 0;
  for (size_t i = 0; i < ours.size(); ++i) {
    const int p = coder.Decode(codes[i]);
    ASSERT_EQ(uint8_t(oursVox[i]), ReferenceCompress12(p)) << i;
    drift = std::max(drift, std::abs(p - soxDecoded[i] / 16));
  }
  const double vsSox = SnrDb(soxDecoded, ours, 200);
  const double oursVsSignal = SnrDb(signal, ours, 200), soxVsSignal = SnrDb(signal, soxDecoded, 200);
  std::printf("sox ADPCM decoded by AdtoPcm: %.1f dB against sox's decode (largest drift %d of 2047), "
              "%.1f dB against the signal (sox's own decode: %.1f dB)\n",
              vsSox, drift, oursVsSignal, soxVsSignal);
  EXPECT_GT(vsSox, 12);
  EXPECT_LT(drift, 150);
  EXPECT_GT(oursVsSignal, 12);
}

// Our PcmtoAd output decoded by sox: again exactly sox's rounding of our codes, and the same
// bounded drift against our own decode.
TEST(SoxAdpcm, SoxDecodesOurPcmtoAd) {
  TempDir dir;
  const std::vector<int16_t> signal = TestSignal(16000);
  std::string vox;
  for (int16_t s : signal) vox += char(ReferenceCompress16(s));
  ASSERT_EQ(PcmtoAd(dir.Write("in.vox", vox).c_str(), dir.File("ours.ad").c_str()), PUMICE_DONE);
  ASSERT_EQ(RunSox({"-V1", "-t", "vox", "-r", "8000", dir.File("ours.ad"), "-t", "s16", dir.File("sox.raw")}), 0);
  const std::vector<int16_t> soxDecoded = Pcm16Samples(dir.Read("sox.raw"));
  ASSERT_EQ(soxDecoded, DecodeAsSox(Codes(dir.Read("ours.ad"))));

  ASSERT_EQ(QuietAdtoPcm(dir.File("ours.ad"), dir.File("back.vox")), PUMICE_DONE);
  const std::vector<int16_t> ours = ExpandVox(dir.Read("back.vox"));
  const double vsSox = SnrDb(ours, soxDecoded, 200);
  const double oursVsSignal = SnrDb(ExpandVox(vox), ours, 200);
  const double soxVsSignal = SnrDb(ExpandVox(vox), soxDecoded, 200);
  std::printf("our ADPCM decoded by sox: %.1f dB against AdtoPcm, %.1f dB against the source "
              "(AdtoPcm: %.1f dB)\n", vsSox, soxVsSignal, oursVsSignal);
  EXPECT_GT(oursVsSignal, 18);
  EXPECT_GT(vsSox, 6);
}

}  // namespace
