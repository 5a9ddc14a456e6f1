// Arbitrary byte streams from the agent queue through the agent server's reassembly, cut into
// receives at points the input chooses. Whatever the cuts, the reassembler must yield exactly
// the frames and the verdict of one plain pass over the whole stream (written here again,
// with its own copy of the frame table), every frame must carry a known type with its fixed
// length, the bytes kept waiting must stay below one frame, and what the core's handler would
// be given must lie within the frame.
//
// The first input byte picks the form of the stream: the raw bytes, or frames assembled from
// the bytes (mostly well formed, some with a wrong tag, type or length) so the fuzzer spends
// its time deep in valid streams as well as at the edges.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "agentserver/agent_frame.h"
#include "agentserver/frame_reassembler.h"

namespace {

using namespace xvc::agentserver;
using Bytes = std::vector<uint8_t>;

void Require(bool condition) {
  if (!condition) std::abort();
}

constexpr uint8_t kWireTag[5] = {'K', 'J', '*', '&', '('};
constexpr int32_t kLengths[23] = {-1, 40, 45, 70, 104, 28, 5, 5, 4,  4,  8, 8,
                                  4,  4,  4,  24, 24,  24, 24, 24, 32, 32, 42};

struct Plain {
  std::vector<std::pair<uint8_t, Bytes>> frames;
  bool failed = false;
  size_t pending = 0;
};

Plain PlainPass(const Bytes& stream) {
  Plain out;
  size_t at = 0;
  while (stream.size() - at >= 10) {
    const uint8_t* head = stream.data() + at;
    const int32_t length = int32_t(uint32_t(head[6]) | uint32_t(head[7]) << 8 |
                                   uint32_t(head[8]) << 16 | uint32_t(head[9]) << 24);
    if (std::memcmp(head, kWireTag, 5) != 0 || head[5] < 1 || head[5] > 22 ||
        length != kLengths[head[5]]) {
      out.failed = true;
      return out;
    }
    if (stream.size() - at < 10 + size_t(length)) break;
    out.frames.emplace_back(head[5], Bytes(head + 10, head + 10 + length));
    at += 10 + size_t(length);
  }
  out.pending = stream.size() - at;
  return out;
}

Bytes AssembleFrames(FuzzedDataProvider& input) {
  Bytes stream;
  while (input.remaining_bytes() > 0 && stream.size() < 64 * 1024) {
    const uint8_t shape = input.ConsumeIntegral<uint8_t>();
    uint8_t type = uint8_t(1 + shape % 22);
    int32_t length = kLengths[type];
    Bytes tag(std::begin(kWireTag), std::end(kWireTag));
    switch (shape >> 5) {  // one frame in eight is broken in one way or another
      case 0: tag[input.ConsumeIntegralInRange<size_t>(0, 4)] ^= 0x20; break;
      case 1: type = input.ConsumeIntegral<uint8_t>(); break;
      case 2: length = input.ConsumeIntegral<int32_t>(); break;
      default: break;
    }
    Bytes payload = input.ConsumeBytes<uint8_t>(size_t(std::max(0, std::min(length, 200))));
    payload.resize(size_t(std::max(0, std::min(length, 200))));
    stream.insert(stream.end(), tag.begin(), tag.end());
    stream.push_back(type);
    for (int i = 0; i < 4; ++i) stream.push_back(uint8_t(uint32_t(length) >> (8 * i)));
    stream.insert(stream.end(), payload.begin(), payload.end());
  }
  return stream;
}

void CheckEvent(const Frame& frame) {
  const auto event = EventForFrame(frame);
  if (!event) return;
  if (event->payload == nullptr) {
    Require(frame.type == kAgentLost && event->code == kEventAgentLost);
    Require(event->argument != kAllTrunks);
    return;
  }
  Require(event->code == frame.type && event->argument == frame.length);
  Require(event->payload == frame.payload.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const uint8_t form = input.ConsumeIntegral<uint8_t>();
  // Cut sizes come from the end of the input, the stream from the rest.
  std::vector<size_t> cuts;
  const size_t cutCount = input.ConsumeIntegralInRange<size_t>(0, 16);
  for (size_t i = 0; i < cutCount; ++i) cuts.push_back(input.ConsumeIntegralInRange<size_t>(1, 6000));
  const Bytes stream = (form & 1) ? AssembleFrames(input) : input.ConsumeRemainingBytes<uint8_t>();

  const Plain expected = PlainPass(stream);

  FrameReassembler reassembler;
  std::vector<Frame> frames;
  FrameReassembler::Verdict verdict = FrameReassembler::Verdict::kAccepted;
  size_t at = 0, cut = 0;
  while (at < stream.size()) {
    // Without cuts left, receives are of the server's own size.
    const size_t piece = std::min(stream.size() - at, cut < cuts.size() ? cuts[cut++] : 4096);
    verdict = reassembler.Feed(std::span<const uint8_t>(stream.data() + at, piece), frames);
    at += piece;
    if (verdict == FrameReassembler::Verdict::kProtocolError) break;
    Require(reassembler.Pending() < kHeaderSize + kMaxPayload);
  }

  Require((verdict == FrameReassembler::Verdict::kProtocolError) == expected.failed);
  Require(reassembler.Failed() == expected.failed);
  if (!expected.failed) Require(reassembler.Pending() == expected.pending);
  Require(frames.size() == expected.frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    const Frame& frame = frames[i];
    Require(frame.type == expected.frames[i].first);
    Require(FixedPayloadLength(frame.type) == frame.length);
    Require(Bytes(frame.Payload().begin(), frame.Payload().end()) == expected.frames[i].second);
    Require(frame.payload[size_t(frame.length)] == 0);
    CheckEvent(frame);
  }
  return 0;
}
