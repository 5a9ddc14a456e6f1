#pragma once
// 6000 to 8000 samples per second with libsamplerate's windowed-sinc converter.
//
// libsamplerate works out its filter coefficients once per output frame and shares them
// among the channels of that frame, and its four-channel loop is its fastest per sample. The
// stream is therefore cut into windows, each window into four equal segments, and the
// segments run side by side as the four channels of one conversion. Each segment carries
// `kContext` samples of its neighbours on both sides, more than the filter reaches, and only
// the output of its own stretch is kept: the result is the mono conversion of the whole
// stream (to float rounding), at a fraction of its cost. Segment starts are multiples of 3
// input samples, where the 3:4 ratio puts an output sample exactly on an input sample.
//
// Windows are independent once their input is gathered, so two of them convert at a time:
// the second on a thread started for it, the first on the caller's thread (a stream of one
// window, the common short prompt, starts no thread). The caller's
// reader and writer run on the caller's thread only, and the writer receives the windows in
// stream order.
#include <samplerate.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace xvc::audioconv {

class RateConverter6kTo8k {
public:
  // Fills exactly `count` samples; false when the source failed.
  using Reader = std::function<bool(float* samples, size_t count)>;
  // Takes the next converted samples; false stops the conversion.
  using Writer = std::function<bool(const float* samples, size_t count)>;

  RateConverter6kTo8k();
  ~RateConverter6kTo8k();
  RateConverter6kTo8k(const RateConverter6kTo8k&) = delete;
  RateConverter6kTo8k& operator=(const RateConverter6kTo8k&) = delete;

  bool ok() const { return m_lanes[0].state != nullptr; }

  // Converts `inputCount` samples into floor(4 * inputCount / 3), handed over in order.
  // Before the first and after the last input sample the stream is silent.
  bool Convert(uint64_t inputCount, const Reader& read, const Writer& write);

  static constexpr int kChannels = 4;
  static constexpr size_t kContext = 300;        // input samples on each side of a segment
  static constexpr size_t kSegment = 3 * 8192;   // input samples per channel in a full window

private:
  // One window's conversion, with everything it touches.
  struct Lane {
    SRC_STATE* state = nullptr;
    size_t segment = 0;
    size_t outputs = 0;
    bool converted = false;
    std::vector<float> interleaved, converted_frames, ordered;
  };

  bool Gather(uint64_t inputCount, uint64_t& start, uint64_t& produced, uint64_t outputCount,
              const Reader& read, Lane& lane);
  static bool Run(Lane& lane) noexcept;
  void RunBoth();

  Lane m_lanes[2];
  // The decoded stream from m_first on: the next window and its context.
  std::vector<float> m_stream;
  int64_t m_first = 0;
};

}  // namespace xvc::audioconv
