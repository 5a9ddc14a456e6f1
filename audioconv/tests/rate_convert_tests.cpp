// The windowed 6000 -> 8000 conversion against libsamplerate's own one-pass mono conversion
// of the same stream: the segments run as channels must not show at their seams.
#include <gtest/gtest.h>
#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "audio_fixtures.h"
#include "audioconv/rate_convert.h"

namespace {

using xvc::audioconv::RateConverter6kTo8k;

std::vector<float> Stream(size_t count) {
  std::vector<float> samples(count);
  const std::vector<int16_t> signal = xvc::test::TestSignal(count, 6000, 1900);
  for (size_t i = 0; i < count; ++i) samples[i] = signal[i];
  // A step and a click, so the seams meet sharp edges too.
  for (size_t i = count / 3; i < count / 2; ++i) samples[i] = samples[i] / 4 + 1500;
  if (count > 7) samples[count - 7] = -2047;
  return samples;
}

std::vector<float> Windowed(const std::vector<float>& input) {
  RateConverter6kTo8k converter;
  EXPECT_TRUE(converter.ok());
  std::vector<float> output;
  size_t next = 0;
  const bool done = converter.Convert(
      input.size(),
      [&](float* to, size_t count) {
        if (next + count > input.size()) return false;
        std::copy_n(input.begin() + long(next), count, to);
        next += count;
        return true;
      },
      [&](const float* from, size_t count) {
        output.insert(output.end(), from, from + count);
        return true;
      });
  EXPECT_TRUE(done);
  EXPECT_EQ(next, input.size());  // every input sample read exactly once
  return output;
}

std::vector<float> OnePass(const std::vector<float>& input) {
  std::vector<float> output(input.size() * 4 / 3 + 64);
  SRC_DATA data{};
  data.data_in = input.data();
  data.input_frames = long(input.size());
  data.data_out = output.data();
  data.output_frames = long(output.size());
  data.src_ratio = 8000.0 / 6000.0;
  EXPECT_EQ(src_simple(&data, SRC_SINC_FASTEST, 1), 0);
  output.resize(size_t(data.output_frames_gen));
  return output;
}

class WindowedConversion : public testing::TestWithParam<size_t> {};

TEST_P(WindowedConversion, IsTheOnePassConversion) {
  const size_t n = GetParam();
  const std::vector<float> input = Stream(n);
  const std::vector<float> windowed = Windowed(input);
  ASSERT_EQ(windowed.size(), n * 4 / 3);
  const std::vector<float> reference = OnePass(input);
  // The one-pass count may stop a sample or two short at the very end.
  ASSERT_GE(reference.size() + 2, windowed.size());
  double worst = 0;
  for (size_t i = 0; i < std::min(windowed.size(), reference.size()); ++i)
    worst = std::max(worst, double(std::fabs(windowed[i] - reference[i])));
  std::printf("%zu samples: largest difference from one pass %.5f\n", n, worst);
  EXPECT_LT(worst, 0.01);
}

// Full windows are 4 x 24576 input samples; the sizes land below, on and across them (two
// windows convert side by side, a third alone).
INSTANTIATE_TEST_SUITE_P(Sizes, WindowedConversion,
                         testing::Values(size_t(2), size_t(3), size_t(24), size_t(1001), size_t(98304),
                                         size_t(98305), size_t(2 * 98304 + 4321)));

TEST(WindowedConversion, EmptyStreamGivesNothing) {
  EXPECT_TRUE(Windowed({}).empty());
}

TEST(WindowedConversion, FailingReaderOrWriterStops) {
  RateConverter6kTo8k converter;
  EXPECT_FALSE(converter.Convert(5000, [](float*, size_t) { return false; },
                                 [](const float*, size_t) { return true; }));
  size_t written = 0;
  EXPECT_FALSE(converter.Convert(
      300000, [](float* to, size_t count) { std::fill_n(to, count, 1.0f); return true; },
      [&](const float*, size_t count) { written += count; return false; }));
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, 400000u);
}

}  // namespace
