#pragma once
// Reassembly of the client's byte stream into frames: a plain state machine fed the bytes of
// each receive, returning the frames they completed. It never sees a socket, so tests and the
// fuzzer drive it with any split of any stream.
//
// A header is judged as soon as its 10 bytes are present: a wrong tag, a type outside 1..22
// or a length other than the type's fixed length is a protocol error at once. Waiting for a
// payload of a length no type has would let the buffer fill with bytes that can never form a
// frame, and the frames behind them would be lost.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "agentserver/agent_frame.h"

namespace xvc::agentserver {

class FrameReassembler {
public:
  // The area where received bytes wait to be framed. Since every header is judged on
  // arrival, at most one partial frame (under 114 bytes) waits between receives, so a receive
  // of up to 4096 bytes always fits behind it and no byte is ever dropped.
  static constexpr size_t kAreaSize = 5124;

  enum class Verdict { kAccepted, kProtocolError };

  // Appends `bytes` and takes every complete frame off the front, appending them to `frames`
  // in stream order. On a protocol error the frames before the bad header are still
  // appended; the reassembler then stays failed and accepts nothing more.
  Verdict Feed(std::span<const uint8_t> bytes, std::vector<Frame>& frames);

  size_t Pending() const { return m_length; }
  bool Failed() const { return m_failed; }

private:
  Verdict TakeFrames(std::vector<Frame>& frames);

  // Working area and pending area in one: the bytes left after the last whole frame move to
  // the front, and the next receive is appended behind them.
  std::array<uint8_t, kAreaSize> m_area{};
  size_t m_length = 0;
  bool m_failed = false;
};

}  // namespace xvc::agentserver
