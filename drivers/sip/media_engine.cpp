#include "drivers/sip/media_engine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>

#include "core/card_driver.h"
#include "drivers/sip/inband_keys.h"
#include "drivers/sip/rtp_packet.h"
#include "drivers/sip/srtp_stream.h"

namespace trellis {
namespace {

constexpr size_t kMaxPacket = 1500;
constexpr size_t kRecordBlock = 8000;        // one second handed to the worker at a time
constexpr size_t kRelayLimit = 8 * kFrameSamples;  // at most 160 ms of relayed audio waits
constexpr uint32_t kMaxGapFill = 8000;       // a timestamp jump beyond a second is not silence
constexpr int kReadsPerWake = 64;            // a flooded socket cannot starve the clock
// Both tags lie at the top of the 64-bit range, where they cannot collide with the channel indexes
// stored in the same epoll field.
constexpr uint64_t kTimerTag = ~uint64_t(0);
constexpr uint64_t kWakeTag = ~uint64_t(0) - 1;

// The monotonic clock keeps recording deadlines in place when the system time is changed.
int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

uint32_t RandomWord() {
  // One generator per thread, so calling threads need no lock around it.
  static thread_local std::mt19937 random{std::random_device{}()};
  return uint32_t(random());
}

// Audio inside the engine is A-law whatever the call uses: PCMU is converted here on the way in
// and back in SendFrame on the way out.
void ToAlaw(Codec codec, uint8_t* data, size_t n) {
  if (codec == Codec::kPcmu)
    for (size_t i = 0; i < n; ++i) data[i] = UlawToAlaw(data[i]);
}

// The ring-back tone callers here know: 450 Hz, one second on and four off, a little below
// the level of speech.
constexpr uint32_t kRingOnSamples = 8000;
constexpr uint32_t kRingCycleSamples = 5 * 8000;
// Built once, on first use. The second holds 450 whole periods, so the tone starts and ends near
// zero without a click.
const std::array<uint8_t, kRingOnSamples>& RingTone() {
  static const std::array<uint8_t, kRingOnSamples> tone = [] {
    std::array<uint8_t, kRingOnSamples> t{};
    for (size_t i = 0; i < t.size(); ++i)
      t[i] = LinearToAlaw(int16_t(4000 * std::sin(2 * M_PI * 450.0 * double(i) / 8000.0)));
    return t;
  }();
  return tone;
}

uint8_t MixAlaw(uint8_t a, uint8_t b) {
  // Added as int and clamped: two samples near 20000 sum to 40000, which is held at 32767 and
  // would otherwise wrap to a negative value.
  const int sum = int(AlawToLinear(a)) + int(AlawToLinear(b));
  return LinearToAlaw(int16_t(std::clamp(sum, -32768, 32767)));
}

}  // namespace

struct MediaEngine::Channel {
  int index = 0;
  int fd = -1;
  uint16_t port = 0;
  mutable std::mutex lock;
  // The stream, set by the SIP thread.
  bool active = false;
  bool sending = false;
  bool directionSends = false;  // the agreed direction lets us send
  sockaddr_in remote{};
  // Symmetric RTP: the addresses a first packet may come from (network order; 0 none), and
  // whether the stream's source is already fixed.
  in_addr_t sdpAddress = 0;
  in_addr_t signallingAddress = 0;
  bool latched = false;
  Codec codec = Codec::kPcma;
  int codecPt = kPayloadPcma;
  int eventPt = -1;
  // SRTP: set keys mean nothing goes or comes in the clear, even when a stream could not be
  // made from them.
  std::optional<SrtpKeys> srtpKeys;
  std::unique_ptr<SrtpStream> srtpOut;
  std::unique_ptr<SrtpStream> srtpIn;
  // What goes out, advanced on every tick of an active channel.
  uint32_t ssrc = 0;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  bool marker = true;
  // Playing.
  std::shared_ptr<PlayStream> play;
  std::atomic<bool> playing{false};
  // Recording (A-law bytes waiting for the worker).
  std::shared_ptr<RecordFile> record;
  std::vector<uint8_t> recorded;
  std::atomic<bool> recording{false};
  int64_t recordDeadline = 0;
  bool haveLast = false;
  uint32_t lastSsrc = 0;
  uint32_t lastEnd = 0;               // timestamp just after the last recorded packet
  std::deque<uint8_t> heard;          // what a joined channel sent us, to mix into the recording
  // Joined channel, and its audio waiting to be sent here (A-law).
  int partner = -1;
  std::deque<uint8_t> relay;
  KeyEventFilter keys;
  std::atomic<bool> ringBack{false};  // read by the joined channel without this one's lock
  uint32_t ringPhase = 0;             // where the joined channel is in the ring-back cadence
  std::unique_ptr<InbandKeys> tones;  // only when keys are taken from the audio

  // Streamed audio (A-law): what the caller said since the bridge last read, and what the
  // bridge queued to be sent; a short remainder waits a frame or two for the rest of it.
  bool streaming = false;
  std::deque<uint8_t> kept;
  std::deque<uint8_t> queued;
  int queuedWaits = 0;

  std::shared_ptr<RecordFile> lastRecord;  // the one that ended last: it may still fail to be written
  int64_t recordStartMs = 0;
  uint64_t recordedTotal = 0;         // bytes given to the recording since it started

  // Bytes the recording may still take: at most 8000 a second since it started (and one frame
  // more, for the packet that is just arriving).
  size_t RecordRoom(int64_t nowMs) const {
    const uint64_t allowed = uint64_t(std::max<int64_t>(0, nowMs - recordStartMs) + 20) * 8;
    return allowed > recordedTotal ? size_t(allowed - recordedTotal) : 0;
  }
  void AppendRecorded(const uint8_t* data, size_t n, int64_t nowMs) {
    n = std::min(n, RecordRoom(nowMs));
    recorded.insert(recorded.end(), data, data + n);
    recordedTotal += n;
  }
};

MediaEngine::MediaEngine() = default;
MediaEngine::~MediaEngine() { Stop(); }

bool MediaEngine::Start(const std::string& address, uint16_t firstPort, uint16_t lastPort, int channels,
                        AudioWorker* worker, KeySink keys, bool rfc4733Keys, bool inbandKeys, std::string* error) {
  Stop();
  m_lastTickNs = 0;
  m_worker = worker;
  m_keys = std::move(keys);
  m_rfc4733 = rfc4733Keys;
  m_inband = inbandKeys;
  m_stop = false;
  in_addr bindAddress{};
  if (inet_pton(AF_INET, address.c_str(), &bindAddress) != 1) {
    if (error) *error = "本机地址不是 IPv4 地址: " + address;
    return false;
  }
  m_epoll = epoll_create1(EPOLL_CLOEXEC);
  m_timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m_epoll < 0 || m_timer < 0 || m_wake < 0) {
    if (error) *error = "epoll/timerfd/eventfd: " + std::string(strerror(errno));
    return false;
  }
  uint32_t port = firstPort + (firstPort & 1);
  for (int i = 0; i < channels; ++i) {
    auto c = std::make_unique<Channel>();
    c->index = i;
    if (m_inband) c->tones = std::make_unique<InbandKeys>();
    for (; port + 1 <= lastPort && c->fd < 0; port += 2) {
      const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr = bindAddress;
      local.sin_port = htons(uint16_t(port));
      if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) {
        c->fd = fd;
        c->port = uint16_t(port);
      } else {
        close(fd);
      }
    }
    if (c->fd < 0) {
      if (error) *error = "RTP 端口不足: 第 " + std::to_string(i + 1) + " 个通道没有端口 (" + strerror(errno) + ")";
      m_channels.push_back(std::move(c));
      Stop();
      return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = uint64_t(i);
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, c->fd, &ev);
    m_channels.push_back(std::move(c));
  }
  epoll_event tick{};
  tick.events = EPOLLIN;
  tick.data.u64 = kTimerTag;
  epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_timer, &tick);
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.u64 = kWakeTag;
  epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &wake);
  // Absolute deadlines: every tick is due at start + n * 20 ms, whatever the last one cost.
  itimerspec ticks{};
  clock_gettime(CLOCK_MONOTONIC, &ticks.it_value);
  ticks.it_interval.tv_nsec = kFrameMs * 1'000'000;
  timerfd_settime(m_timer, TFD_TIMER_ABSTIME, &ticks, nullptr);
  m_thread = std::thread([this] { Run(); });
  return true;
}

void MediaEngine::Stop() {
  if (m_thread.joinable()) {
    // Set before the wake-up is written, so the thread sees it when epoll_wait returns. That wait
    // has no timeout, so without the write it would last until the next tick or packet.
    m_stop = true;
    const uint64_t one = 1;
    if (write(m_wake, &one, sizeof one) < 0) {}
    m_thread.join();
  }
  for (auto& c : m_channels) {
    std::lock_guard lock(c->lock);
    // Queues the rest of a running recording and its header while the channel still exists.
    StopRecordLocked(*c);
    if (c->fd >= 0) close(c->fd);
  }
  m_channels.clear();
  for (int* fd : {&m_epoll, &m_timer, &m_wake}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

uint16_t MediaEngine::LocalPort(int channel) const {
  if (channel < 0 || size_t(channel) >= m_channels.size()) return 0;
  return m_channels[size_t(channel)]->port;
}

void MediaEngine::Run() {
  epoll_event events[64];
  while (!m_stop) {
    const int n = epoll_wait(m_epoll, events, 64, -1);
    // An interrupted epoll_wait returns -1, which skips this loop and waits again.
    for (int i = 0; i < n; ++i) {
      const uint64_t tag = events[i].data.u64;
      if (tag == kTimerTag) {
        uint64_t expirations = 0;
        // The timer reports how many periods have passed since the last read, so a delayed thread
        // gets one event with a count above 1.
        if (read(m_timer, &expirations, sizeof expirations) == sizeof expirations && expirations > 0) Tick(expirations);
      } else if (tag == kWakeTag) {
        uint64_t ignored = 0;
        if (read(m_wake, &ignored, sizeof ignored) < 0) {}
      } else {
        Receive(int(tag));
      }
    }
  }
}

uint64_t MediaCounters::JitterP99Us() const {
  uint64_t total = 0;
  for (const auto& bucket : tickDeviation) total += bucket.load(std::memory_order_relaxed);
  if (total == 0) return 0;
  const uint64_t wanted = total - total / 100;
  uint64_t seen = 0;
  for (size_t i = 0; i < kJitterBuckets; ++i) {
    seen += tickDeviation[i].load(std::memory_order_relaxed);
    if (seen >= wanted) return uint64_t(i) * 10;
  }
  return (kJitterBuckets - 1) * 10;
}

void MediaEngine::Tick(uint64_t expirations) {
  if (expirations > 1) m_counters.lateTicks += expirations - 1;
  const int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch()).count();
  if (m_lastTickNs != 0) {
    const int64_t expected = int64_t(expirations) * 20'000'000;
    const int64_t deviationUs = std::llabs(nowNs - m_lastTickNs - expected) / 1000;
    const size_t bucket = std::min<size_t>(size_t(deviationUs / 10), MediaCounters::kJitterBuckets - 1);
    m_counters.tickDeviation[bucket].fetch_add(1, std::memory_order_relaxed);
  }
  m_lastTickNs = nowNs;
  const uint64_t frames = std::min<uint64_t>(expirations, kMaxCatchUpFrames);
  const uint64_t skipped = expirations - frames;
  const int64_t now = NowMs();
  for (auto& owned : m_channels) {
    Channel& c = *owned;
    std::lock_guard lock(c.lock);
    if (!c.active && !c.playing && !c.recording) continue;
    if (c.recording && now > c.recordDeadline) StopRecordLocked(c);
    // Time that could not be caught up passes in the timestamps and in the prompt alike.
    if (skipped > 0) {
      c.timestamp += uint32_t(skipped * kFrameSamples);
      if (c.play) {
        std::vector<uint8_t> drop(skipped * kFrameSamples);
        c.play->Take(drop.data(), drop.size());
      }
    }
    for (uint64_t f = 0; f < frames; ++f) SendFrame(c, c.active && c.sending);
  }
}

// One 20 ms frame for channel c (its lock held): the prompt, else the joined channel's audio,
// else silence; sent when the stream allows it, counted in the timestamps in any case.
void MediaEngine::SendFrame(Channel& c, bool sendIt) {
  uint8_t packet[kRtpHeaderBytes + kFrameSamples + kSrtpTagBytes];
  uint8_t* frame = packet + kRtpHeaderBytes;
  std::memset(frame, kAlawSilence, kFrameSamples);
  bool fromPartner = false;
  // A remainder shorter than a frame is sent after two ticks without more: the bridge's last
  // words are not held back, and a frame is not cut while the rest is on its way.
  const bool streamed = c.streaming && (c.queued.size() >= kFrameSamples || (!c.queued.empty() && ++c.queuedWaits > 2));
  if (streamed) {
    const size_t n = std::min(kFrameSamples, c.queued.size());
    std::copy_n(c.queued.begin(), n, frame);
    c.queued.erase(c.queued.begin(), c.queued.begin() + long(n));
    c.queuedWaits = 0;
  } else if (c.play) {
    const size_t got = c.play->Take(frame, kFrameSamples);
    if (got < kFrameSamples && c.play->Finished()) {
      DropPlay(c);
    } else if (!c.play->refillQueued && c.play->Buffered() < kReadAheadBytes && m_worker) {
      m_worker->Fill(c.play);
    }
  } else if (c.partner >= 0) {
    const size_t n = std::min(kFrameSamples, c.relay.size());
    std::copy_n(c.relay.begin(), n, frame);
    c.relay.erase(c.relay.begin(), c.relay.begin() + long(n));
    fromPartner = n > 0;
    if (n == 0 && m_channels[size_t(c.partner)]->ringBack) {
      for (size_t i = 0; i < kFrameSamples; ++i, c.ringPhase = (c.ringPhase + 1) % kRingCycleSamples)
        if (c.ringPhase < kRingOnSamples) frame[i] = RingTone()[c.ringPhase];
    }
  }
  if (c.recording && c.partner >= 0) {
    // The recording of a joined call holds both voices: what we send is mixed into what we
    // hear when the caller's next packet comes; a caller that sends nothing still lets it in.
    if (fromPartner) c.heard.insert(c.heard.end(), frame, frame + kFrameSamples);
    while (c.heard.size() > 3 * kFrameSamples) {
      uint8_t old[kFrameSamples];
      std::copy_n(c.heard.begin(), kFrameSamples, old);
      c.heard.erase(c.heard.begin(), c.heard.begin() + kFrameSamples);
      c.AppendRecorded(old, kFrameSamples, NowMs());
    }
  }
  if (sendIt) {
    if (c.codec == Codec::kPcmu)
      for (size_t i = 0; i < kFrameSamples; ++i) frame[i] = AlawToUlaw(frame[i]);
    WriteRtpHeader(packet, c.marker, uint8_t(c.codecPt), c.sequence, c.timestamp, c.ssrc);
    size_t length = kRtpHeaderBytes + kFrameSamples;
    const bool clearToSend = !c.srtpKeys || (c.srtpOut && c.srtpOut->Protect(packet, &length, sizeof packet));
    if (clearToSend &&
        sendto(c.fd, packet, length, 0, reinterpret_cast<const sockaddr*>(&c.remote), sizeof c.remote) > 0) {
      ++m_counters.packetsOut;
      if (c.srtpKeys) ++m_counters.srtpOut;
    }
    c.marker = false;
    ++c.sequence;
  }
  c.timestamp += kFrameSamples;
  if (c.recorded.size() >= kRecordBlock && c.record && m_worker) {
    m_worker->Write(c.record, std::move(c.recorded));
    c.recorded.clear();
  }
}

void MediaEngine::Receive(int channel) {
  if (channel < 0 || size_t(channel) >= m_channels.size()) return;
  const int fd = m_channels[size_t(channel)]->fd;
  uint8_t buffer[kMaxPacket + 1];
  // Reads until the socket is empty or the limit is reached. What remains is reported again by the
  // next epoll_wait, since the socket is registered level-triggered.
  for (int i = 0; i < kReadsPerWake; ++i) {
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    // MSG_TRUNC returns the datagram's real length even when it exceeds the buffer, so the test
    // below can tell an oversized packet from one that fits.
    const ssize_t n = recvfrom(fd, buffer, sizeof buffer, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) return;
    ++m_counters.packetsIn;
    if (size_t(n) > kMaxPacket) {
      ++m_counters.droppedMalformed;
      continue;
    }
    HandlePacket(channel, buffer, size_t(n), &from);
  }
}

void MediaEngine::HandlePacket(int channel, uint8_t* data, size_t length, const void* fromAddress) {
  const auto& from = *static_cast<const sockaddr_in*>(fromAddress);
  Channel& c = *m_channels[size_t(channel)];
  uint8_t alaw[kMaxPacket];
  size_t alawLength = 0;
  int partner = -1;
  char key = 0;
  std::string tones;
  {
    std::lock_guard lock(c.lock);
    const bool exact = from.sin_addr.s_addr == c.remote.sin_addr.s_addr && from.sin_port == c.remote.sin_port;
    // Before the stream's source is fixed, a packet from the SDP's or the signalling's address,
    // at any port, may fix it; anything else, and everything not from the fixed source after.
    const bool mayLatch = m_symmetric && !c.latched && from.sin_addr.s_addr != 0 &&
                          (from.sin_addr.s_addr == c.sdpAddress || from.sin_addr.s_addr == c.signallingAddress);
    if (!c.active || (!exact && !mayLatch)) {
      ++m_counters.droppedWrongSource;
      return;
    }
    // An encrypted stream takes only what its key authenticates: nothing else may fix its
    // source or reach the call.
    if (c.srtpKeys) {
      if (!c.srtpIn || !c.srtpIn->Unprotect(data, &length)) {
        ++m_counters.droppedUnauthenticated;
        return;
      }
      ++m_counters.srtpIn;
    }
    const std::optional<RtpHeader> h = ParseRtp(data, length);
    if (!h) {
      ++m_counters.droppedMalformed;
      return;
    }
    if (!exact && h->payloadType != c.codecPt && (c.eventPt < 0 || h->payloadType != c.eventPt)) {
      ++m_counters.droppedOtherPayload;  // only a packet of the call's own stream fixes its source
      return;
    }
    if (m_symmetric && !c.latched) {
      c.latched = true;
      if (!exact) {
        c.remote = from;
        c.sending = c.directionSends;
        ++m_counters.latched;
      }
    }
    const uint8_t* payload = data + h->payloadOffset;
    if (h->payloadType == c.codecPt) {
      alawLength = h->payloadLength;
      std::memcpy(alaw, payload, alawLength);
      ToAlaw(c.codec, alaw, alawLength);
      if (c.tones) c.tones->Feed(alaw, alawLength, &tones);
      if (c.streaming) {
        c.kept.insert(c.kept.end(), alaw, alaw + alawLength);
        if (c.kept.size() > card::kAudioKeptBytes)
          c.kept.erase(c.kept.begin(), c.kept.begin() + long(c.kept.size() - card::kAudioKeptBytes));
      }
      if (c.recording) {
        // The caller's timestamps say how much silence a gap holds, but never more than the
        // time that has passed: a recording's size is bounded by its length, however they jump.
        size_t room = c.RecordRoom(NowMs());
        if (c.haveLast && h->ssrc == c.lastSsrc) {
          const int32_t gap = int32_t(h->timestamp - c.lastEnd);
          if (gap < 0) {
            alawLength = 0;  // late or repeated: already in the recording's time
          } else if (uint32_t(gap) <= kMaxGapFill) {
            const size_t fill = std::min(size_t(gap), room);
            c.recorded.insert(c.recorded.end(), fill, kAlawSilence);
            c.recordedTotal += fill;
            room -= fill;
          }
        }
        c.haveLast = true;
        c.lastSsrc = h->ssrc;
        c.lastEnd = h->timestamp + uint32_t(h->payloadLength);
        const size_t kept = std::min(alawLength, room);
        c.recordedTotal += kept;
        for (size_t i = 0; i < kept; ++i) {
          if (c.heard.empty()) {
            c.recorded.push_back(alaw[i]);
          } else {
            c.recorded.push_back(MixAlaw(alaw[i], c.heard.front()));
            c.heard.pop_front();
          }
        }
      }
      partner = c.partner;
    } else if (c.eventPt >= 0 && h->payloadType == c.eventPt) {
      const std::optional<TelephoneEvent> e = ParseTelephoneEvent(payload, h->payloadLength);
      if (!e) {
        ++m_counters.droppedMalformed;
        return;
      }
      if (m_rfc4733) key = c.keys.Accept(h->ssrc, h->timestamp, *e);
    } else {
      ++m_counters.droppedOtherPayload;
      return;
    }
  }
  if (key != 0) tones.insert(tones.begin(), key);
  for (char k : tones) {
    ++m_counters.keys;
    if (m_keys) m_keys(channel, k);
  }
  if (partner >= 0 && alawLength > 0 && size_t(partner) < m_channels.size()) {
    Channel& p = *m_channels[size_t(partner)];
    std::lock_guard lock(p.lock);
    if (p.partner != channel) return;
    p.relay.insert(p.relay.end(), alaw, alaw + alawLength);
    if (p.relay.size() > kRelayLimit) p.relay.erase(p.relay.begin(), p.relay.begin() + long(p.relay.size() - kRelayLimit));
  }
}

void MediaEngine::Connect(int channel, const Negotiated& stream, const std::string& signalling) {
  if (channel < 0 || size_t(channel) >= m_channels.size()) return;
  Channel& c = *m_channels[size_t(channel)];
  std::lock_guard lock(c.lock);
  if (!c.active) {
    c.ssrc = RandomWord();
    c.sequence = uint16_t(RandomWord());
    c.timestamp = RandomWord();
    c.marker = true;
    c.keys.Reset();
    if (c.tones) c.tones->Reset();
    c.active = true;
  }
  c.remote = sockaddr_in{};
  c.remote.sin_family = AF_INET;
  c.remote.sin_port = htons(stream.remotePort);
  inet_pton(AF_INET, stream.remoteAddress.c_str(), &c.remote.sin_addr);
  c.directionSends = stream.sending();
  c.sending = c.directionSends && stream.remotePort != 0 && c.remote.sin_addr.s_addr != 0;
  c.sdpAddress = c.remote.sin_addr.s_addr;
  in_addr from{};
  c.signallingAddress = !signalling.empty() && inet_pton(AF_INET, signalling.c_str(), &from) == 1 ? from.s_addr : 0;
  c.latched = false;
  c.codec = stream.codec;
  c.codecPt = stream.codecPayloadType;
  c.eventPt = stream.eventPayloadType;
  // A re-offer that keeps the keys keeps the streams, whose rollover counts and replay windows
  // must run on for the rest of the call.
  if (stream.srtp != c.srtpKeys) {
    c.srtpKeys = stream.srtp;
    c.srtpOut = stream.srtp ? SrtpStream::Create(stream.srtp->local) : nullptr;
    c.srtpIn = stream.srtp ? SrtpStream::Create(stream.srtp->remote) : nullptr;
  }
}

// Channel c's prompt (its lock held) is over however it ended: the worker removes its
// converted copy once no read of it is left.
void MediaEngine::DropPlay(Channel& c) {
  if (c.play && m_worker) m_worker->Release(c.play);
  else if (c.play) c.play->cancelled = true;
  c.play.reset();
  c.playing = false;
}

void MediaEngine::Disconnect(int channel) {
  if (channel < 0 || size_t(channel) >= m_channels.size()) return;
  Part(channel);
  Channel& c = *m_channels[size_t(channel)];
  std::lock_guard lock(c.lock);
  c.active = false;
  c.sending = false;
  c.streaming = false;
  c.kept.clear();
  c.queued.clear();
  c.srtpKeys.reset();
  c.srtpOut.reset();
  c.srtpIn.reset();
  DropPlay(c);
  StopRecordLocked(c);
}

void MediaEngine::SetStreaming(int channel, bool on) {
  if (channel < 0 || size_t(channel) >= m_channels.size()) return;
  Channel& c = *m_channels[size_t(channel)];
  std::lock_guard lock(c.lock);
  c.streaming = on;
  c.kept.clear();
  c.queued.clear();
  c.queuedWaits = 0;
}

size_t MediaEngine::ReadAudio(int channel, uint8_t* out, size_t capacity) {
  if (channel < 0 || size_t(channel) >= m_channels.size() || !out) return 0;
  Channel& c = *m_channels[size_t(channel)];
  std::lock_guard lock(c.lock);
  const size_t n = std::min(capacity, c.kept.size());
  std::copy_n(c.kept.begin(), n, out);
  c.kept.erase(c.kept.begin(), c.kept.begin() + long(n));
  return n;
}

bool MediaEngine::WriteAudio(int channel, const uint8_t* data, size_t length) {
  if (channel < 0 || size_t(channel) >= m_channels.size() || (!data && length > 0)) return false;
  Channel& c = *m_channels[size_t(channel)];
  std::lock_guard lock(c.lock);
  if (!c.streaming || c.queued.size() + length > card::kAudioQueueBytes) return false;
  c.queued.insert(c.queued.end(), data, data + length);
  return true;
}

void MediaEngine::FlushAudio(int channel) {
  if (channel < 0 || size_t(channel) >= m_channels.size()) return;
  Channel& c = *m_channels[size_t(channel)];
  std::lock_guard lock(c.lock);
  c.queued.clear();
  c.queuedWaits = 0;
}

uint32_t MediaEngine::QueuedAudioMs(int channel) const {
  if (channel < 0 || size_t(channel) >= m_channels.size()) return 0;
  Channel& c = *m_channels[size_t(channel)];
  std::lock_guard lock(c.lock);
  return uint32_t(c.queued.size() / 8);
}

void MediaEngine::Play(int channel, const std::string& path) {
  if (channel < 0 || size_t(channel) >= m_channels.size()) return;
  Channel& c = *m_channels[size_t(channel)];
  auto stream = std::make_shared<PlayStream>();
  stream->path = path;
  {
    std::lock_guard lock(c.lock);
    DropPlay(c);
    c.play = stream;
    c.playing = true;  // from now on: 504 must not see the play as over before it began
    c.marker = true;
  }
  if (m_worker) m_worker->Fill(stream);
}

void MediaEngine::StopPlay(int channel) {
  if (channel < 0 || size_t(channel) >= m_channels.size()) return;
  Channel& c = *m_channels[size_t(channel)];
  std::lock_guard lock(c.lock);
  DropPlay(c);
}

bool MediaEngine::Playing(int channel) const {
  if (channel < 0 || size_t(channel) >= m_channels.size()) return false;
  return m_channels[size_t(channel)]->playing;
}

void MediaEngine::Record(int channel, const std::string& path, int32_t maxMs) {
  if (channel < 0 || size_t(channel) >= m_channels.size()) return;
  Channel& c = *m_channels[size_t(channel)];
  std::lock_guard lock(c.lock);
  StopRecordLocked(c);
  c.record = std::make_shared<RecordFile>();
  c.record->path = path;
  c.lastRecord.reset();
  c.recorded.clear();
  c.heard.clear();
  c.haveLast = false;
  c.recordStartMs = NowMs();
  c.recordedTotal = 0;
  // The file is made at once, so that a target that cannot be written shows while the
  // recording is young, not when it ends.
  if (m_worker) m_worker->Open(c.record);
  // As the sound-card driver: two seconds beyond the asked length before it stops by itself.
  c.recordDeadline = NowMs() + std::max<int64_t>(0, int64_t(maxMs)) + 2000;
  c.recording = true;
}

void MediaEngine::StopRecordLocked(Channel& c) {
  if (!c.record) return;
  if (m_worker) {
    std::vector<uint8_t> rest(c.heard.begin(), c.heard.end());
    c.AppendRecorded(rest.data(), rest.size(), NowMs());
    m_worker->Write(c.record, std::move(c.recorded));
    m_worker->Close(c.record);
  }
  c.recorded.clear();
  c.heard.clear();
  c.lastRecord = std::move(c.record);
  c.record.reset();
  c.recording = false;
}

void MediaEngine::StopRecord(int channel) {
  if (channel < 0 || size_t(channel) >= m_channels.size()) return;
  Channel& c = *m_channels[size_t(channel)];
  std::lock_guard lock(c.lock);
  StopRecordLocked(c);
}

bool MediaEngine::RecordFailed(int channel) const {
  if (channel < 0 || size_t(channel) >= m_channels.size()) return false;
  Channel& c = *m_channels[size_t(channel)];
  std::lock_guard lock(c.lock);
  const std::shared_ptr<RecordFile>& file = c.record ? c.record : c.lastRecord;
  return file && file->failed;
}

bool MediaEngine::Recording(int channel) const {
  if (channel < 0 || size_t(channel) >= m_channels.size()) return false;
  return m_channels[size_t(channel)]->recording;
}

bool MediaEngine::Join(int a, int b) {
  const int n = int(m_channels.size());
  if (a < 0 || b < 0 || a >= n || b >= n || a == b) return false;
  // Frees both from former partners, which would otherwise go on pointing at a channel that no
  // longer points back.
  Part(a);
  Part(b);
  Channel& ca = *m_channels[size_t(a)];
  Channel& cb = *m_channels[size_t(b)];
  // Takes both locks without a fixed order yet without deadlock, even if another thread joins or
  // parts the same two the other way round.
  std::scoped_lock lock(ca.lock, cb.lock);
  ca.partner = b;
  cb.partner = a;
  // Audio left from an earlier pairing must not be heard in the new one.
  ca.relay.clear();
  cb.relay.clear();
  ca.ringPhase = cb.ringPhase = 0;
  return true;
}

void MediaEngine::Part(int channel) {
  const int n = int(m_channels.size());
  if (channel < 0 || channel >= n) return;
  Channel& c = *m_channels[size_t(channel)];
  int partner;
  {
    std::lock_guard lock(c.lock);
    // The partner must be known before both locks can be taken together, so it is read under this
    // channel's lock alone, which is then released.
    partner = c.partner;
  }
  if (partner < 0 || partner >= n) return;
  Channel& p = *m_channels[size_t(partner)];
  std::scoped_lock lock(c.lock, p.lock);
  // Either side may have been joined elsewhere between the two locks, so a link is cut only if it
  // still names the other channel.
  if (c.partner == partner) c.partner = -1;
  if (p.partner == channel) p.partner = -1;
  c.relay.clear();
  p.relay.clear();
  c.heard.clear();
  p.heard.clear();
}

void MediaEngine::SetRingBack(int channel, bool on) {
  if (channel < 0 || size_t(channel) >= m_channels.size()) return;
  // Set on the channel that is ringing; the tone itself is heard by its partner, whose SendFrame
  // reads this flag.
  m_channels[size_t(channel)]->ringBack = on;
}

int MediaEngine::Partner(int channel) const {
  if (channel < 0 || size_t(channel) >= m_channels.size()) return -1;
  const Channel& c = *m_channels[size_t(channel)];
  std::lock_guard lock(c.lock);
  return c.partner;
}

}  // namespace trellis
