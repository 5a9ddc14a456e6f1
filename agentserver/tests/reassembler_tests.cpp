// The reassembly state machine, fed by hand: each row is a stream cut into the pieces of
// successive receives, with the frames it must yield after each piece and its verdict.
#include "agentserver/frame_reassembler.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "agent_fixtures.h"

namespace xvc::agentserver {
namespace {

using test::Bytes;
using test::Concat;
using test::TrunkPayload;
using test::WireFrame;

using Verdict = FrameReassembler::Verdict;

// A frame is a 10-byte header (five tag bytes, one type byte, a four-byte length) and then its
// payload, so 28 payload bytes make 38.
const Bytes kAssigned = WireFrame(5, TrunkPayload(3, 28));     // 38 bytes
const Bytes kEndCall = WireFrame(12, TrunkPayload(9, 4));      // 14 bytes
const Bytes kCommand = WireFrame(22, TrunkPayload(1, 42));     // 52 bytes
const Bytes kNeedUser = WireFrame(4, TrunkPayload(2, 104));    // 114 bytes, the longest

// The upper end is clamped to the size, so callers pass a large number such as 99 for "to the
// end"; from is not clamped and must lie within the bytes. Slice(kEndCall, 5, 99) yields bytes 5
// to 13.
Bytes Slice(const Bytes& bytes, size_t from, size_t to) {
  return Bytes(bytes.begin() + long(from), bytes.begin() + long(std::min(to, bytes.size())));
}

struct Piece {
  Bytes bytes;
  // The count is cumulative because the test hands the same vector to each Feed and never clears
  // it.
  size_t framesAfter;  // frames taken in all once this piece is fed
};

struct StreamRow {
  const char* name;
  std::vector<Piece> pieces;
  std::vector<Bytes> frames;  // every frame expected, whole, in order
  Verdict verdict;            // after the last piece
};

void PrintTo(const StreamRow& row, std::ostream* out) { *out << row.name; }

class Reassembly : public ::testing::TestWithParam<StreamRow> {};

TEST_P(Reassembly, YieldsEachFrameOnceWhenItsLastByteArrives) {
  const StreamRow& row = GetParam();
  FrameReassembler reassembler;
  std::vector<Frame> frames;
  Verdict verdict = Verdict::kAccepted;
  for (size_t i = 0; i < row.pieces.size(); ++i) {
    verdict = reassembler.Feed(row.pieces[i].bytes, frames);
    // A mismatch here does not end the test, so the counts after the later pieces are reported
    // too.
    EXPECT_EQ(frames.size(), row.pieces[i].framesAfter) << "after piece " << i;
  }
  EXPECT_EQ(verdict, row.verdict);
  // The loop below indexes row.frames with the same i, so unequal sizes must end the test here.
  ASSERT_EQ(frames.size(), row.frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    // Putting the frame back into wire form checks type, length and payload with one comparison.
    const Bytes whole = WireFrame(frames[i].type, Bytes(frames[i].Payload().begin(),
                                                        frames[i].Payload().end()));
    EXPECT_EQ(whole, row.frames[i]) << "frame " << i;
    // This reads the element just past the payload, so the frame's buffer must have room for a
    // zero byte even behind the longest payload, 104 bytes.
    EXPECT_EQ(frames[i].payload[size_t(frames[i].length)], 0) << "the byte after the payload";
  }
}

std::vector<StreamRow> Rows() {
  const Bytes pair = Concat({kAssigned, kEndCall});
  Bytes many;
  std::vector<Bytes> manyFrames;
  for (int i = 0; i < 200; ++i) {  // 200 × 52 bytes, more than the 5124-byte area at once
    // Each payload is built from its own i, so that a frame lost, repeated or out of order shows
    // up in the comparison.
    Bytes frame = WireFrame(22, TrunkPayload(i, 42));
    many.insert(many.end(), frame.begin(), frame.end());
    manyFrames.push_back(frame);
  }
  std::vector<Piece> byteByByte;
  for (size_t i = 0; i < kCommand.size(); ++i) {
    // For the 52-byte command the expected count stays 0 for pieces 0 to 50 and becomes 1 at piece
    // 51, the last byte.
    byteByByte.push_back({Bytes{kCommand[i]}, i + 1 == kCommand.size() ? 1u : 0u});
  }
  // The cuts fall at telling places: 3 is inside the tag, and 10 is exactly the end of the header,
  // before any payload. WrongTag replaces just the fifth tag byte and keeps the rest of a good
  // frame. Where WireFrame gets a third argument, that value goes into the length field in place
  // of the payload's real size, as with -4 over four real bytes.
  return {
      {"Split3Then7ThenRest",
       {{Slice(kAssigned, 0, 3), 0}, {Slice(kAssigned, 3, 10), 0}, {Slice(kAssigned, 10, 99), 1}},
       {kAssigned}, Verdict::kAccepted},
      {"TwoFramesInOneReceive", {{pair, 2}}, {kAssigned, kEndCall}, Verdict::kAccepted},
      {"FrameAndAHalf",
       {{Concat({kEndCall, Slice(kCommand, 0, 20)}), 1}, {Slice(kCommand, 20, 99), 2}},
       {kEndCall, kCommand}, Verdict::kAccepted},
      {"HeaderOnlyWaits", {{Slice(kNeedUser, 0, 10), 0}, {Slice(kNeedUser, 10, 200), 1}},
       {kNeedUser}, Verdict::kAccepted},
      {"ByteByByte", byteByByte, {kCommand}, Verdict::kAccepted},
      {"MoreThanTheAreaAtOnce", {{many, 200}}, manyFrames, Verdict::kAccepted},
      {"WrongTag", {{Concat({Bytes{'K', 'J', '*', '&', ')'}, Slice(kEndCall, 5, 99)}), 0}}, {},
       Verdict::kProtocolError},
      {"Type9WithLength5", {{WireFrame(9, TrunkPayload(1, 5)), 0}}, {}, Verdict::kProtocolError},
      // Judged on its header: the 5 bytes it claims are never waited for.
      {"Type9ClaimingLength5HeaderAlone", {{WireFrame(9, {}, 5), 0}}, {}, Verdict::kProtocolError},
      {"Type0", {{WireFrame(0, TrunkPayload(1, 4)), 0}}, {}, Verdict::kProtocolError},
      {"Type23", {{WireFrame(23, TrunkPayload(1, 4)), 0}}, {}, Verdict::kProtocolError},
      {"NegativeLength", {{WireFrame(12, TrunkPayload(1, 4), -4), 0}}, {},
       Verdict::kProtocolError},
      {"HugeLength", {{WireFrame(5, {}, 0x7FFFFFFF), 0}}, {}, Verdict::kProtocolError},
      {"GoodFramesBeforeABadOneStillCount",
       {{Concat({kAssigned, kEndCall, WireFrame(9, TrunkPayload(1, 5))}), 2}},
       {kAssigned, kEndCall}, Verdict::kProtocolError},
      {"NothingAfterAnError",
       {{WireFrame(9, TrunkPayload(1, 5)), 0}, {kEndCall, 0}}, {}, Verdict::kProtocolError},
  };
}

// The names become part of the test names, so GoogleTest requires them to be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Streams, Reassembly, ::testing::ValuesIn(Rows()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReassemblyState, KeepsOnlyThePartialFrame) {
  FrameReassembler reassembler;
  std::vector<Frame> frames;
  // The 14 bytes of kEndCall form a whole frame; the 17 bytes left are the header of kAssigned and
  // 7 of its 28 payload bytes.
  EXPECT_EQ(reassembler.Feed(Concat({kEndCall, Slice(kAssigned, 0, 17)}), frames),
            Verdict::kAccepted);
  EXPECT_EQ(frames.size(), 1u);
  EXPECT_EQ(reassembler.Pending(), 17u);
  EXPECT_FALSE(reassembler.Failed());
  // 17 pending bytes and these 21 make the 38 of the frame begun. Once a header is accepted, what
  // follows counts as payload up to its length, whatever it looks like.
  EXPECT_EQ(reassembler.Feed(Bytes(21, 'X'), frames), Verdict::kAccepted)
      << "the bytes complete the payload of the frame begun";
  EXPECT_EQ(frames.size(), 2u);
  EXPECT_EQ(reassembler.Pending(), 0u);
}

TEST(ReassemblyState, FailsForGood) {
  FrameReassembler reassembler;
  std::vector<Frame> frames;
  // Ten bytes are a full header's worth, so the wrong tag can be judged at once; the rejected
  // bytes are not kept as pending.
  EXPECT_EQ(reassembler.Feed(Bytes(10, 'Z'), frames), Verdict::kProtocolError);
  EXPECT_TRUE(reassembler.Failed());
  EXPECT_EQ(reassembler.Pending(), 0u);
  // Even a well-formed frame is refused after an error, so a stream that has failed needs a new
  // reassembler.
  EXPECT_EQ(reassembler.Feed(kEndCall, frames), Verdict::kProtocolError);
  EXPECT_TRUE(frames.empty());
}

}  // namespace
}  // namespace xvc::agentserver
