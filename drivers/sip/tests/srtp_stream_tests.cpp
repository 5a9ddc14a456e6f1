// SRTP of the driver's packets: what one side protects the other side's stream (made from the
// same key, as the far end makes it from our SDP) takes back byte for byte, and anything
// changed, replayed or keyed otherwise is refused.
#include <gtest/gtest.h>

#include <vector>

#include "drivers/sip/rtp_packet.h"
#include "drivers/sip/srtp_stream.h"

namespace trellis {
namespace {

std::string Key(char seed) {
  std::string key(30, '\0');
  for (size_t i = 0; i < key.size(); ++i) key[i] = char(seed + char(i * 7));
  return key;
}

std::vector<uint8_t> Packet(uint16_t sequence, uint8_t fill) {
  std::vector<uint8_t> packet(kRtpHeaderBytes + 160, fill);
  WriteRtpHeader(packet.data(), false, 8, sequence, uint32_t(sequence) * 160, 0x11223344);
  return packet;
}

TEST(SrtpStreamTest, WhatIsProtectedComesBackAndNothingElse) {
  auto sender = SrtpStream::Create(Key('a'));
  auto receiver = SrtpStream::Create(Key('a'));
  auto stranger = SrtpStream::Create(Key('b'));
  ASSERT_TRUE(sender && receiver && stranger);
  std::vector<std::vector<uint8_t>> sent;
  for (uint16_t seq = 65530; seq != 6; ++seq) {  // across the sequence number's rollover
    const std::vector<uint8_t> plain = Packet(seq, uint8_t(seq));
    std::vector<uint8_t> wire = plain;
    wire.resize(plain.size() + kSrtpTagBytes);
    size_t length = plain.size();
    ASSERT_TRUE(sender->Protect(wire.data(), &length, wire.size()));
    ASSERT_EQ(length, plain.size() + kSrtpTagBytes);
    EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + kRtpHeaderBytes, wire.begin())) << "the header stays clear";
    EXPECT_FALSE(std::equal(plain.begin() + kRtpHeaderBytes, plain.end(), wire.begin() + kRtpHeaderBytes))
        << "the payload is not";
    std::vector<uint8_t> other = wire;
    size_t otherLength = length;
    EXPECT_FALSE(stranger->Unprotect(other.data(), &otherLength)) << "another key";
    std::vector<uint8_t> got = wire;
    ASSERT_TRUE(receiver->Unprotect(got.data(), &length)) << seq;
    got.resize(length);
    EXPECT_EQ(got, plain);
    sent.push_back(wire);
  }
  // A packet already taken, one with a bit changed, one cut short.
  std::vector<uint8_t> replay = sent[3];
  size_t length = replay.size();
  EXPECT_FALSE(receiver->Unprotect(replay.data(), &length));
  std::vector<uint8_t> fresh = Packet(7, 1);
  fresh.resize(fresh.size() + kSrtpTagBytes);
  length = fresh.size() - kSrtpTagBytes;
  ASSERT_TRUE(sender->Protect(fresh.data(), &length, fresh.size()));
  std::vector<uint8_t> changed = fresh;
  changed[kRtpHeaderBytes + 5] ^= 0x01;
  size_t changedLength = length;
  EXPECT_FALSE(receiver->Unprotect(changed.data(), &changedLength));
  size_t shortLength = kRtpHeaderBytes + kSrtpTagBytes;
  EXPECT_FALSE(receiver->Unprotect(fresh.data(), &shortLength));
  EXPECT_TRUE(receiver->Unprotect(fresh.data(), &length)) << "the real one after the forgeries";
}

TEST(SrtpStreamTest, RefusesKeysThatAreNotKeyAndSalt) {
  EXPECT_EQ(SrtpStream::Create(""), nullptr);
  EXPECT_EQ(SrtpStream::Create(std::string(16, 'k')), nullptr);
  EXPECT_EQ(SrtpStream::Create(std::string(31, 'k')), nullptr);
}

TEST(SrtpStreamTest, NoRoomForTheTagIsRefused) {
  auto sender = SrtpStream::Create(Key('a'));
  std::vector<uint8_t> packet = Packet(1, 0);
  size_t length = packet.size();
  EXPECT_FALSE(sender->Protect(packet.data(), &length, packet.size()));
  EXPECT_EQ(length, packet.size());
}

}  // namespace
}  // namespace trellis
