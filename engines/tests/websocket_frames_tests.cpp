// The WebSocket protocol of the voice-bot bridge on bytes: RFC 6455's own examples (the
// handshake's accept value, its masked and unmasked frames), lengths at the edges of the three
// length forms, messages fed a byte at a time, and every violation a server can commit.
#include <gtest/gtest.h>

#include "engines/bot/websocket_frames.h"

namespace botlink {
namespace {

// Checks the client's side of the protocol purely in memory, with no socket. The handshake
// functions are compared with fixed strings, EncodeFrame with expected bytes and, once unmasked,
// with what FrameReader makes of them. The reader is used in one pattern: Feed takes bytes cut
// anywhere, Next is called until it has no message left, and Failed and Error tell whether the
// stream broke a rule. Bytes builds the raw input from integers, so zero bytes stay in the string.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += char(v);
  return s;
}

TEST(WebSocketHandshakeTest, AcceptsOnlyTheRightUpgrade) {
  // A fixed key makes the request and the accept value constants that can be compared whole.
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  EXPECT_EQ(AcceptFor(key), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(HandshakeRequest("bot.example:8080", "/talk?codec=alaw", key),
            "GET /talk?codec=alaw HTTP/1.1\r\nHost: bot.example:8080\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  struct Row {
    const char* name;
    std::string response;
    bool accepted;
  };
  // Ends without a line break, so the last header must be read even when nothing follows it.
  const std::string good = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
  const Row rows[] = {
      {"as the RFC answers", "HTTP/1.1 101 Switching Protocols\r\n" + good, true},
      {"header names in other letters", "HTTP/1.1 101 OK\r\nupgrade: WebSocket\r\nCONNECTION: keep-alive, Upgrade\r\n"
                                        "sec-websocket-accept:  s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", true},
      {"not 101", "HTTP/1.1 200 OK\r\n" + good, false},
      {"a wrong accept", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: xxxx", false},
      {"no upgrade", "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", false},
      {"nothing", "", false},
  };
  for (const Row& row : rows) {
    std::string why;
    EXPECT_EQ(HandshakeAccepted(row.response, key, &why), row.accepted) << row.name << ": " << why;
    // The reason must be filled on each refusal and left empty on success, so callers may log it
    // as it stands.
    EXPECT_EQ(why.empty(), row.accepted) << row.name;
  }
}

TEST(WebSocketFramesTest, OursAreMaskedAndSizedAsTheRfcSays) {
  // A fixed mask makes the frame predictable: 'H' is 0x48, and 0x48 ^ 0x37 gives the 0x7f that
  // starts the payload.
  const uint8_t mask[4] = {0x37, 0xfa, 0x21, 0x3d};
  EXPECT_EQ(EncodeFrame(Opcode::kText, "Hello", mask),
            Bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}));
  struct Row {
    size_t length;
    std::string head;  // what follows the first byte, before the mask
  };
  // The top bit of the first byte here says the frame is masked, and the other seven hold the
  // length: 125 gives 0x80 | 125 = 0xFD. From 126 they hold 126 and two bytes follow, and from
  // 65536 they hold 127 and eight follow, highest byte first.
  const Row rows[] = {{0, Bytes({0x80})}, {125, Bytes({0xFD})}, {126, Bytes({0xFE, 0x00, 0x7E})},
                      {65535, Bytes({0xFE, 0xFF, 0xFF})},
                      {65536, Bytes({0xFF, 0, 0, 0, 0, 0, 1, 0, 0})}};
  for (const Row& row : rows) {
    const std::string frame = EncodeFrame(Opcode::kBinary, std::string(row.length, 'x'), mask);
    EXPECT_EQ(uint8_t(frame[0]), 0x82);
    EXPECT_EQ(frame.substr(1, row.head.size()), row.head) << row.length;
    // The first byte, the length form, the 4-byte mask and the payload: 1 + 3 + 4 + 126 = 134 for
    // a length of 126.
    EXPECT_EQ(frame.size(), 1 + row.head.size() + 4 + row.length);
    // The server's reader takes our frame back once unmasked.
    std::string unmasked = frame.substr(0, 1) + char(uint8_t(frame[1]) & 0x7F) + frame.substr(2, row.head.size() - 1) +
                           frame.substr(1 + row.head.size() + 4);
    // With the mask bit cleared and the mask cut out, the payload starts right after the length.
    // The mask repeats every 4 bytes, counted from the payload's start.
    for (size_t i = 0; i < row.length; ++i)
      unmasked[1 + row.head.size() + i] = char(uint8_t(unmasked[1 + row.head.size() + i]) ^ mask[i % 4]);
    // The limit lies above the largest row, 65536 bytes, so size is never the reason for a failure
    // here.
    FrameReader reader(1 << 20);
    reader.Feed(unmasked);
    const auto m = reader.Next();
    ASSERT_TRUE(m) << row.length << reader.Error();
    EXPECT_EQ(m->payload, std::string(row.length, 'x'));
  }
}

TEST(WebSocketFramesTest, ReadsWholeMessagesHoweverTheBytesCome) {
  // RFC 6455's examples: a text, a text in two fragments with a ping between, a pong, and a
  // 256-byte binary with its 16-bit length.
  const std::string stream = Bytes({0x81, 0x05}) + "Hello" + Bytes({0x01, 0x03}) + "Hel" + Bytes({0x89, 0x05}) +
                             "Hello" + Bytes({0x80, 0x02}) + "lo" + Bytes({0x8A, 0x00}) +
                             Bytes({0x82, 0x7E, 0x01, 0x00}) + std::string(256, '\x01');
  // The stream is 285 bytes long. Single bytes split every header and length field, and steps of 3
  // cut frames at shifting places.
  for (size_t step : {stream.size(), size_t(1), size_t(3)}) {
    SCOPED_TRACE("fed " + std::to_string(step) + " bytes at a time");
    FrameReader reader;
    std::vector<Message> got;
    for (size_t at = 0; at < stream.size(); at += step) {
      // The last piece may be shorter than the step; substr clips it to what is left.
      reader.Feed(std::string_view(stream).substr(at, step));
      while (auto m = reader.Next()) got.push_back(*m);
    }
    ASSERT_FALSE(reader.Failed()) << reader.Error();
    // Six frames make five messages, because the two text fragments become one.
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].opcode, Opcode::kText);
    EXPECT_EQ(got[0].payload, "Hello");
    // The ping comes out before the text whose first fragment arrived ahead of it, so a caller can
    // answer it without waiting for the rest.
    EXPECT_EQ(got[1].opcode, Opcode::kPing) << "a control frame between fragments comes at once";
    EXPECT_EQ(got[2].payload, "Hello") << "the fragments, joined";
    EXPECT_EQ(got[3].opcode, Opcode::kPong);
    EXPECT_EQ(got[4].payload, std::string(256, '\x01'));
  }
}

TEST(WebSocketFramesTest, AServerThatBreaksTheProtocolStopsTheReader) {
  struct Row {
    const char* name;
    std::string bytes;
  };
  // Each row carries its whole payload, so a reader cannot pass by merely waiting for more bytes.
  // The last two rows exceed the limit of 1024 by one byte: 0x0401 is 1025 in a single frame, and
  // 512 + 513 is 1025 across two fragments.
  const std::vector<Row> rows = {
      {"a masked frame", Bytes({0x81, 0x85, 1, 2, 3, 4}) + "abcde"},
      {"a reserved bit", Bytes({0xC1, 0x01}) + "a"},
      {"an unknown opcode", Bytes({0x83, 0x01}) + "a"},
      {"a fragmented ping", Bytes({0x09, 0x01}) + "a"},
      {"a long close", Bytes({0x88, 0x7E, 0x00, 0x7E}) + std::string(126, 'c')},
      {"a continuation without a start", Bytes({0x80, 0x01}) + "a"},
      {"a new message inside another", Bytes({0x01, 0x01}) + "a" + Bytes({0x81, 0x01}) + "b"},
      {"a message beyond the limit", Bytes({0x82, 0x7E, 0x04, 0x01}) + std::string(1025, 'x')},
      {"fragments beyond the limit", Bytes({0x02, 0x7E, 0x02, 0x00}) + std::string(512, 'x') +
                                         Bytes({0x80, 0x7E, 0x02, 0x01}) + std::string(513, 'x')},
  };
  for (const Row& row : rows) {
    FrameReader reader(1024);
    reader.Feed(row.bytes);
    // The failure must show right after Feed, before Next is called.
    EXPECT_TRUE(reader.Failed()) << row.name;
    EXPECT_FALSE(reader.Error().empty()) << row.name;
    // A well-formed frame after the violation: the failure must be final, and good bytes must not
    // bring the reader back.
    reader.Feed(Bytes({0x81, 0x01}) + "z");
    EXPECT_FALSE(reader.Next() && !reader.Failed()) << row.name << ": nothing more is read";
  }
}

}  // namespace
}  // namespace botlink
