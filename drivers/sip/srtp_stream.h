#pragma once
// SRTP (RFC 3711) for one direction of one stream: AES_CM_128_HMAC_SHA1_80 under the master
// key and salt that the SDP carried (SDES). The packets are the driver's own RTP; the cipher
// and the replay and rollover bookkeeping are the SIP library's, whose every call stays in
// sip_stack.cpp.
//
// A stream is made on the SIP thread when a call's keys are agreed, and used by the media
// thread under its channel's lock.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace trellis {

inline constexpr size_t kSrtpTagBytes = 10;  // HMAC-SHA1 cut to 80 bits

class SrtpStream {
public:
  // nullptr when the key is not master key and salt (30 bytes) or the library refuses it.
  static std::unique_ptr<SrtpStream> Create(const std::string& masterKeyAndSalt);
  ~SrtpStream();
  SrtpStream(const SrtpStream&) = delete;
  SrtpStream& operator=(const SrtpStream&) = delete;

  // Encrypts the RTP packet in place and appends its tag, so `length` grows by kSrtpTagBytes;
  // `capacity` is the room of `packet`. False when the packet could not be protected.
  bool Protect(uint8_t* packet, size_t* length, size_t capacity);
  // Checks the tag and decrypts in place; `length` loses the tag. False for a packet that is
  // too short, forged, or a replay of one already taken.
  bool Unprotect(uint8_t* packet, size_t* length);

  struct Impl;

private:
  explicit SrtpStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

}  // namespace trellis
