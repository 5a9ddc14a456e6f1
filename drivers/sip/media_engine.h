#pragma once
// The SIP driver's media thread: one RTP socket per channel, all served by one thread that
// sleeps in epoll until a packet arrives or the 20 ms clock (a timerfd on absolute deadlines)
// ticks. On every tick each channel in a call sends one packet of 160 samples: the prompt
// being played, else the audio relayed from the channel it is connected to, else silence, so
// sequence numbers and timestamps run on without gaps for the whole call. Received audio goes
// to the recording and to the connected channel; RFC 4733 events become keys.
//
// Other threads change a channel's media through the calls below, which take the channel's
// own lock for a few field writes; the media thread takes the same lock once per channel per
// tick and once per received packet. Files are read and written by the AudioWorker, never
// here. After a stall the clock catches up by at most kMaxCatchUpFrames packets; the rest of
// the missed time is skipped in the timestamps (the far end hears a gap, not a burst).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drivers/sip/audio_files.h"
#include "drivers/sip/sdp_answer.h"

namespace trellis {

inline constexpr int kFrameMs = 20;
inline constexpr size_t kFrameSamples = 160;
inline constexpr int kMaxCatchUpFrames = 3;

struct MediaCounters {
  std::atomic<uint64_t> packetsIn{0};
  std::atomic<uint64_t> packetsOut{0};
  std::atomic<uint64_t> droppedWrongSource{0};
  std::atomic<uint64_t> droppedMalformed{0};
  std::atomic<uint64_t> droppedOtherPayload{0};
  std::atomic<uint64_t> droppedUnauthenticated{0};  // SRTP packets whose tag did not check out
  std::atomic<uint64_t> srtpOut{0};  // packets sent encrypted
  std::atomic<uint64_t> srtpIn{0};   // packets taken after their tag checked out
  std::atomic<uint64_t> keys{0};
  std::atomic<uint64_t> lateTicks{0};
  std::atomic<uint64_t> latched{0};  // streams whose source moved to where the caller really sends from
  // How far each 20 ms clock tick came from its 20 ms after the one before, in 10 µs steps
  // (the last bucket: 5 ms or more). Written by the media thread only.
  static constexpr size_t kJitterBuckets = 501;
  std::atomic<uint64_t> tickDeviation[kJitterBuckets] = {};
  // The deviation that 99 % of the ticks stay within, in microseconds (0 before two ticks).
  uint64_t JitterP99Us() const;
};

class MediaEngine {
public:
  using KeySink = std::function<void(int channel, char key)>;
  MediaEngine();
  ~MediaEngine();

  // Binds one UDP socket per channel on even ports of [firstPort, lastPort] (a port in use is
  // skipped) and starts the thread. False, with a reason, when the range is too small.
  bool Start(const std::string& address, uint16_t firstPort, uint16_t lastPort, int channels,
             AudioWorker* worker, KeySink keys, bool rfc4733Keys, bool inbandKeys, std::string* error);
  void Stop();
  uint16_t LocalPort(int channel) const;

  // With symmetric RTP (the default), a confirmed call's media goes where the caller's first
  // valid packet came from, when that is the address its SDP or its signalling named, at any
  // port: a phone behind NAT whose SDP names a port nobody listens on still hears its prompts.
  // Set before Start.
  void SetSymmetric(bool on) { m_symmetric = on; }

  // SIP thread: the call's stream is agreed (first answer or a re-offer); or it ended.
  // `signalling` is the address the call's SIP came from (may be empty). Nothing is sent or
  // received on the channel before its first Connect.
  void Connect(int channel, const Negotiated& stream, const std::string& signalling = {});
  void Disconnect(int channel);

  // Scheduling thread.
  void Play(int channel, const std::string& path);
  void StopPlay(int channel);
  bool Playing(int channel) const;
  void Record(int channel, const std::string& path, int32_t maxMs);
  void StopRecord(int channel);
  // Whether the channel's current (or last) recording could not be written.
  bool RecordFailed(int channel) const;
  bool Recording(int channel) const;
  // SIP thread: an outgoing call on this channel rings at the far end without sending audio of
  // its own: a channel joined to it hears a ring-back tone until it answers or sends early media.
  void SetRingBack(int channel, bool on);
  // Joins two channels' audio both ways (each hears the other), transcoding between laws.
  bool Join(int a, int b);
  // Separates a channel from the one it is joined to.
  void Part(int channel);
  int Partner(int channel) const;

  // Streamed audio for a bridge (A-law): while on, what the caller says is kept (the last
  // second of it) for ReadAudio, and what WriteAudio queues (two seconds at most) is sent ahead
  // of any prompt, which waits meanwhile.
  void SetStreaming(int channel, bool on);
  size_t ReadAudio(int channel, uint8_t* out, size_t capacity);
  bool WriteAudio(int channel, const uint8_t* data, size_t length);
  void FlushAudio(int channel);
  uint32_t QueuedAudioMs(int channel) const;

  MediaCounters& counters() { return m_counters; }

private:
  struct Channel;
  void Run();
  void Tick(uint64_t expirations);
  void SendFrame(Channel& c, bool sendIt);
  void DropPlay(Channel& c);
  void Receive(int channel);
  void HandlePacket(int channel, uint8_t* data, size_t length, const void* from);
  void StopRecordLocked(Channel& c);

  std::vector<std::unique_ptr<Channel>> m_channels;
  AudioWorker* m_worker = nullptr;
  bool m_symmetric = true;
  int64_t m_lastTickNs = 0;  // media thread
  KeySink m_keys;
  bool m_rfc4733 = true;
  bool m_inband = false;
  int m_epoll = -1;
  int m_timer = -1;
  int m_wake = -1;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
  MediaCounters m_counters;
};

}  // namespace trellis
