#include "audioconv/rate_convert.h"

#include <algorithm>
#include <system_error>
#include <thread>

namespace xvc::audioconv {

namespace {
// Fastest of libsamplerate's band-limited converters: its stop band lies far below what
// 4-bit ADPCM and the 8-bit law carry.
constexpr int kConverter = SRC_SINC_FASTEST;
constexpr double kRatio = 8000.0 / 6000.0;
// Room for the few frames the converter's flush may add past 4/3 of its input.
constexpr size_t kSpare = 64;
}  // namespace

RateConverter6kTo8k::RateConverter6kTo8k() {
  int error = 0;
  m_lanes[0].state = src_new(kConverter, kChannels, &error);
}

RateConverter6kTo8k::~RateConverter6kTo8k() {
  for (Lane& lane : m_lanes)
    if (lane.state != nullptr) src_delete(lane.state);
}

bool RateConverter6kTo8k::Convert(uint64_t inputCount, const Reader& read, const Writer& write) {
  const uint64_t outputCount = inputCount * 4 / 3;
  // The stream starts with the silence before the first sample.
  m_first = -int64_t(kContext);
  m_stream.assign(kContext, 0.0f);
  uint64_t start = 0, produced = 0;
  while (produced < outputCount) {
    if (!Gather(inputCount, start, produced, outputCount, read, m_lanes[0])) return false;
    // A second lane only for streams longer than a window; without one, windows go singly.
    if (produced < outputCount && m_lanes[1].state == nullptr) {
      int error = 0;
      m_lanes[1].state = src_new(kConverter, kChannels, &error);
    }
    const bool second = produced < outputCount && m_lanes[1].state != nullptr;
    if (second) {
      if (!Gather(inputCount, start, produced, outputCount, read, m_lanes[1])) return false;
      RunBoth();
    } else {
      m_lanes[0].converted = Run(m_lanes[0]);
    }
    for (int l = 0; l < (second ? 2 : 1); ++l) {
      const Lane& lane = m_lanes[l];
      if (!lane.converted || !write(lane.ordered.data(), lane.outputs)) return false;
    }
  }
  return true;
}

// Takes the next window's input (with its context) into the lane and moves the stream on.
bool RateConverter6kTo8k::Gather(uint64_t inputCount, uint64_t& start, uint64_t& produced,
                                 uint64_t outputCount, const Reader& read, Lane& lane) {
  // A full window, or the smallest one that still covers the rest of the input.
  const uint64_t rest = inputCount > start ? inputCount - start : 0;
  size_t segment = kSegment;
  if (rest < uint64_t(kChannels) * kSegment)
    segment = std::max<size_t>(3, size_t((rest + 3 * kChannels - 1) / (3 * kChannels) * 3));
  const uint64_t end = start + uint64_t(kChannels) * segment;

  // The stream up to the window's right context, silent past the input.
  const uint64_t wanted = end + kContext;
  const uint64_t have = uint64_t(m_first + int64_t(m_stream.size()));
  if (wanted > have) {
    const size_t old = m_stream.size();
    m_stream.resize(old + size_t(wanted - have), 0.0f);
    const uint64_t last = std::min(wanted, inputCount);
    if (last > have && !read(m_stream.data() + old, size_t(last - have))) return false;
  }

  // Channel c starts c segments in; m_stream itself starts kContext before the window.
  const size_t frames = segment + 2 * kContext;
  lane.interleaved.resize(frames * kChannels);
  for (int c = 0; c < kChannels; ++c) {
    const float* from = m_stream.data() + size_t(c) * segment;
    for (size_t f = 0; f < frames; ++f) lane.interleaved[f * kChannels + size_t(c)] = from[f];
  }
  lane.segment = segment;
  lane.outputs = size_t(std::min<uint64_t>(outputCount - produced, (end - start) * 4 / 3));
  // Run allocates nothing: it may be on the helper thread, where a throw would end the process.
  lane.converted_frames.resize((frames * 4 / 3 + kSpare) * kChannels);
  lane.ordered.resize(lane.outputs);
  produced += lane.outputs;

  // Keep the left context of the next window.
  const int64_t keepFrom = int64_t(end) - int64_t(kContext);
  m_stream.erase(m_stream.begin(), m_stream.begin() + (keepFrom - m_first));
  m_first = keepFrom;
  start = end;
  return true;
}

bool RateConverter6kTo8k::Run(Lane& lane) noexcept {
  const size_t frames = lane.segment + 2 * kContext;
  const size_t capacity = lane.converted_frames.size() / kChannels;
  SRC_DATA data{};
  data.data_in = lane.interleaved.data();
  data.input_frames = long(frames);
  data.data_out = lane.converted_frames.data();
  data.output_frames = long(capacity);
  data.src_ratio = kRatio;
  data.end_of_input = 1;
  if (src_reset(lane.state) != 0 || src_process(lane.state, &data) != 0) return false;

  // Channel c's own stretch begins after the output of its left context.
  const size_t skip = kContext * 4 / 3, own = lane.segment * 4 / 3;
  if (size_t(data.output_frames_gen) < skip + own) return false;
  for (size_t i = 0; i < lane.outputs; ++i) {
    const size_t c = i / own, j = skip + i % own;
    lane.ordered[i] = lane.converted_frames[j * kChannels + c];
  }
  return true;
}

void RateConverter6kTo8k::RunBoth() {
  Lane& second = m_lanes[1];
  try {
    std::thread helper([&second] { second.converted = Run(second); });
    m_lanes[0].converted = Run(m_lanes[0]);
    helper.join();
  } catch (const std::system_error&) {
    // No thread to be had: one after the other on this thread.
    m_lanes[0].converted = Run(m_lanes[0]);
    second.converted = Run(second);
  }
}

}  // namespace xvc::audioconv
