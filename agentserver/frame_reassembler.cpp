/*
 * Turns a byte stream cut at arbitrary places into whole frames. Feed copies incoming bytes behind
 * what is already waiting and calls TakeFrames after each slice, which checks and removes frames
 * from the front. Both share m_area and m_length, and one bad header ends the stream for good.
 */
#include "agentserver/frame_reassembler.h"

#include <algorithm>
#include <cstring>

namespace xvc::agentserver {

FrameReassembler::Verdict FrameReassembler::Feed(std::span<const uint8_t> bytes,
                                                 std::vector<Frame>& frames) {
  if (m_failed) return Verdict::kProtocolError;
  // A feed larger than the free room (never one receive of the server) goes in slices, so
  // nothing is dropped; after each slice at most one partial frame remains.
  while (!bytes.empty()) {
    // TakeFrames leaves less than one frame behind, so the slice is never zero and the loop always
    // advances.
    const size_t slice = std::min(bytes.size(), kAreaSize - m_length);
    std::memcpy(m_area.data() + m_length, bytes.data(), slice);
    m_length += slice;
    bytes = bytes.subspan(slice);
    if (TakeFrames(frames) == Verdict::kProtocolError) {
      m_failed = true;
      m_length = 0;
      return Verdict::kProtocolError;
    }
  }
  return Verdict::kAccepted;
}

FrameReassembler::Verdict FrameReassembler::TakeFrames(std::vector<Frame>& frames) {
  size_t start = 0;
  for (;;) {
    const uint8_t* head = m_area.data() + start;
    const size_t present = m_length - start;
    if (present < kHeaderSize) break;
    if (!std::equal(kTag.begin(), kTag.end(), head)) return Verdict::kProtocolError;
    const uint8_t type = head[5];
    const int32_t length = ReadInt32(head + 6);
    const auto fixed = FixedPayloadLength(type);
    // This check must precede any use of the length: it rules out negative values before the casts
    // to size_t.
    if (!fixed || length != *fixed) return Verdict::kProtocolError;
    if (present < kHeaderSize + size_t(length)) break;

    Frame& frame = frames.emplace_back();
    frame.type = type;
    frame.length = length;
    std::memcpy(frame.payload.data(), head + kHeaderSize, size_t(length));
    start += kHeaderSize + size_t(length);
  }
  // Source and destination may overlap, so memcpy would not do here.
  std::memmove(m_area.data(), m_area.data() + start, m_length - start);
  m_length -= start;
  return Verdict::kAccepted;
}

}  // namespace xvc::agentserver
