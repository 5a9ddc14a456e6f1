#include "audioconv/rate_convert.h"

#include <algorithm>

namespace xvc::audioconv {

namespace {
// Fastest of libsamplerate's band-limited converters: its stop band lies far below what
// 4-bit ADPCM and the 8-bit law carry.
constexpr int kConverter = SRC_SINC_FASTEST;
constexpr double kRatio = 8000.0 / 6000.0;
}  // namespace

RateConverter6kTo8k::RateConverter6kTo8k() {
  int error = 0;
  m_state = src_new(kConverter, kChannels, &error);
}

RateConverter6kTo8k::~RateConverter6kTo8k() {
  if (m_state != nullptr) src_delete(m_state);
}

bool RateConverter6kTo8k::Convert(uint64_t inputCount, const Reader& read, const Writer& write) {
  const uint64_t outputCount = inputCount * 4 / 3;
  // The stream starts with the silence before the first sample.
  m_first = -int64_t(kContext);
  m_stream.assign(kContext, 0.0f);
  for (uint64_t start = 0, produced = 0; produced < outputCount;) {
    // A full window, or the smallest one that still covers the rest of the input.
    const uint64_t rest = inputCount > start ? inputCount - start : 0;
    size_t segment = kSegment;
    if (rest < uint64_t(kChannels) * kSegment) segment = size_t((rest + 3 * kChannels - 1) / (3 * kChannels) * 3);
    segment = std::max<size_t>(segment, 3);
    const uint64_t end = start + uint64_t(kChannels) * segment;

    // Have the stream up to the window's right context, silent past the input.
    const uint64_t wanted = end + kContext;
    const uint64_t have = uint64_t(m_first + int64_t(m_stream.size()));
    if (wanted > have) {
      const size_t old = m_stream.size();
      m_stream.resize(old + size_t(wanted - have), 0.0f);
      const uint64_t real = std::min(wanted, inputCount) > have ? std::min(wanted, inputCount) - have : 0;
      if (real > 0 && !read(m_stream.data() + old, size_t(real))) return false;
    }

    const size_t outputs = size_t(std::min<uint64_t>(outputCount - produced, (end - start) * 4 / 3));
    if (!ConvertWindow(segment, outputs, write)) return false;
    produced += outputs;

    // Keep the left context of the next window.
    const int64_t keepFrom = int64_t(end) - int64_t(kContext);
    m_stream.erase(m_stream.begin(), m_stream.begin() + (keepFrom - m_first));
    m_first = keepFrom;
    start = end;
  }
  return true;
}

bool RateConverter6kTo8k::ConvertWindow(size_t segment, size_t outputs, const Writer& write) {
  const size_t frames = segment + 2 * kContext;
  m_interleaved.resize(frames * kChannels);
  for (int c = 0; c < kChannels; ++c) {
    const float* from = m_stream.data() + size_t(c) * segment;  // m_stream starts kContext early
    for (size_t f = 0; f < frames; ++f) m_interleaved[f * kChannels + size_t(c)] = from[f];
  }
  const size_t capacity = frames * 4 / 3 + 64;
  m_converted.resize(capacity * kChannels);
  SRC_DATA data{};
  data.data_in = m_interleaved.data();
  data.input_frames = long(frames);
  data.data_out = m_converted.data();
  data.output_frames = long(capacity);
  data.src_ratio = kRatio;
  data.end_of_input = 1;
  if (src_reset(m_state) != 0 || src_process(m_state, &data) != 0) return false;

  // Channel c's own stretch begins after the output of its left context.
  const size_t skip = kContext * 4 / 3, own = segment * 4 / 3;
  if (size_t(data.output_frames_gen) < skip + own) return false;
  m_ordered.resize(outputs);
  for (size_t i = 0; i < outputs; ++i) {
    const size_t c = i / own, j = skip + i % own;
    m_ordered[i] = m_converted[j * kChannels + c];
  }
  return write(m_ordered.data(), outputs);
}

}  // namespace xvc::audioconv
