#pragma once
// The far ends of the SIP driver's tests: real SIP programs this project did not write, run as
// child processes on 127.0.0.1 with ports picked free when they start.
//
//   SippPeer     sipp (from PATH) running one of drivers/sip/scenarios: a caller, a called
//                party, a registrar, a load of callers.
//   BaresipPeer  baresip as an agent's softphone: audio only, G.711, a WAV file for its
//                microphone, what it hears recorded to WAV files, driven over ctrl_tcp.
//   RtpSink      a socket of the test's own that collects the RTP sent to it, for measuring
//                what a peer (or the driver) sends.
//   KeysPcap...  RFC 4733 key packets on any payload type, as RTP and as a pcap file that
//                sipp's play_pcap_audio replays: sipp's own play_dtmf only knows payload 96.
//   G.711, WAV and tone helpers for the audio the peers send and record.
//
// Header-only; the program defines XVC_SOURCE_DIR (the source tree, for the scenarios).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/json_text.h"

#ifndef XVC_SOURCE_DIR
#error "XVC_SOURCE_DIR must name the source tree (the build defines it for every test)"
#endif

namespace trellis::test {

// ---------------------------------------------------------------------------------------------
// Files, folders, processes

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The last `limit` characters of a text, for failure messages that stay readable.
inline std::string Tail(const std::string& text, size_t limit) {
  return text.size() <= limit ? text : "..." + text.substr(text.size() - limit);
}

// A folder of one peer: its configuration, its logs, its recordings. Removed with the peer,
// unless TRELLIS_KEEP_PEER_FILES is set in the environment, to look at after a failure.
class PeerFolder {
public:
  explicit PeerFolder(const std::string& prefix) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
  }
  ~PeerFolder() {
    if (std::getenv("TRELLIS_KEEP_PEER_FILES") != nullptr) return;
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
  }
  PeerFolder(const PeerFolder&) = delete;
  PeerFolder& operator=(const PeerFolder&) = delete;

  const std::string& Dir() const { return m_path; }
  std::string Path(const std::string& name) const { return m_path + "/" + name; }

private:
  std::string m_path;
};

// The full path of a program found on PATH; empty when it is not installed.
inline std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

// A child process started in a folder of its own, standard input from /dev/null, standard
// output and error into one log file. Everything exec needs is made before fork: the test
// program has threads, and only async-signal-safe calls are allowed between fork and exec.
class PeerProcess {
public:
  PeerProcess() = default;
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess() { Kill(); }

  // False when the program cannot be started at all.
  bool Start(const std::string& program, const std::vector<std::string>& args,
             const std::string& workDir, const std::string& logFile) {
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int log = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (log < 0 || null < 0) {
      if (log >= 0) close(log);
      if (null >= 0) close(null);
      return false;
    }
    m_pid = fork();
    if (m_pid == 0) {
      if (chdir(workDir.c_str()) != 0) _exit(126);
      dup2(null, 0);
      dup2(log, 1);
      dup2(log, 2);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    close(log);
    close(null);
    return m_pid > 0;
  }

  bool Running() {
    Reap(0);
    return m_pid > 0;
  }

  // The exit code, waiting at most `seconds`; -1 while it is still running (a process that
  // died of a signal gives 128 + the signal).
  int Wait(double seconds) {
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(int64_t(seconds * 1000));
    for (;;) {
      Reap(0);
      if (m_pid <= 0) return m_status;
      if (std::chrono::steady_clock::now() >= until) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // `first` (SIGTERM by default), then SIGKILL when it has not ended within `grace` seconds.
  void Kill(int first = SIGTERM, double grace = 3) {
    if (m_pid <= 0) return;
    kill(m_pid, first);
    if (Wait(grace) == -1) {
      kill(m_pid, SIGKILL);
      Wait(5);
    }
  }

  pid_t Pid() const { return m_pid; }

private:
  void Reap(int flags) {
    if (m_pid <= 0) return;
    int status = 0;
    if (waitpid(m_pid, &status, flags | WNOHANG) == m_pid) {
      m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      m_pid = -1;
    }
  }

  pid_t m_pid = -1;
  int m_status = -1;
};

// ---------------------------------------------------------------------------------------------
// Ports

// `count` distinct loopback ports of the given socket type, each free right now; with
// `consecutive`, base, base+1 ... base+count-1 (sipp binds its media port and the port two
// above it). All are held open until every one is found, so the ports differ from each other.
inline std::vector<int> FreeLoopbackPorts(int type, int count, bool consecutive = false) {
  std::mt19937 random(std::random_device{}());
  for (int attempt = 0; attempt < 200; ++attempt) {
    std::vector<int> fds, ports;
    auto bindPort = [&](int port) {
      const int fd = socket(AF_INET, type, 0);
      if (fd < 0) return -1;
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(uint16_t(port));
      if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
      }
      socklen_t len = sizeof addr;
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
      fds.push_back(fd);
      return int(ntohs(addr.sin_port));
    };
    bool ok = true;
    if (consecutive) {
      // An even base in the range the kernel gives out, as RTP ports usually are.
      const int base = 32768 + 2 * int(random() % 13000);
      for (int i = 0; i < count && ok; ++i) {
        const int port = bindPort(base + i);
        ok = port > 0;
        ports.push_back(port);
      }
    } else {
      for (int i = 0; i < count && ok; ++i) {
        const int port = bindPort(0);
        ok = port > 0;
        ports.push_back(port);
      }
    }
    for (int fd : fds) close(fd);
    if (ok) return ports;
  }
  throw std::runtime_error("no free loopback ports");
}

// True once something has bound the port (of socket `type`) on 127.0.0.1: our own bind is
// refused.
inline bool PortTaken(int type, int port) {
  const int fd = socket(AF_INET, type, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(uint16_t(port));
  const bool taken = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
  close(fd);
  return taken;
}
inline bool UdpPortTaken(int port) { return PortTaken(SOCK_DGRAM, port); }
inline bool TcpPortTaken(int port) { return PortTaken(SOCK_STREAM, port); }

// A self-signed certificate for 127.0.0.1 and its key, as PEM files, made by openssl.
inline bool MakeCertificate(const std::string& cert, const std::string& key) {
  const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext "
                           "subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert + " >/dev/null 2>&1";
  return std::system(make.c_str()) == 0;
}

// ---------------------------------------------------------------------------------------------
// G.711, WAV and tones

// Linear 16-bit to A-law and mu-law, as G.711 defines them (segment and mantissa).
inline uint8_t AlawFromLinear(int16_t sample) {
  int pcm = sample >> 3;  // 13 significant bits
  uint8_t mask;
  if (pcm >= 0) {
    mask = 0xD5;
  } else {
    mask = 0x55;
    pcm = -pcm - 1;
  }
  static const int kSegmentEnd[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
  int segment = 0;
  while (segment < 8 && pcm > kSegmentEnd[segment]) ++segment;
  if (segment >= 8) return uint8_t(0x7F ^ mask);
  int value = segment << 4;
  value |= segment < 2 ? (pcm >> 1) & 0x0F : (pcm >> segment) & 0x0F;
  return uint8_t(value ^ mask);
}

inline uint8_t UlawFromLinear(int16_t sample) {
  constexpr int kBias = 0x84, kClip = 32635;
  int pcm = sample;
  const uint8_t sign = pcm < 0 ? 0x80 : 0x00;
  if (pcm < 0) pcm = -pcm;
  if (pcm > kClip) pcm = kClip;
  pcm += kBias;
  int exponent = 7;
  for (int mask = 0x4000; (pcm & mask) == 0 && exponent > 0; mask >>= 1) --exponent;
  const int mantissa = (pcm >> (exponent + 3)) & 0x0F;
  return uint8_t(~(sign | (exponent << 4) | mantissa));
}

inline int16_t LinearFromAlaw(uint8_t code) {
  code ^= 0x55;
  int value = (code & 0x0F) << 4;
  const int segment = (code & 0x70) >> 4;
  if (segment == 0) value += 8;
  else if (segment == 1) value += 0x108;
  else value = (value + 0x108) << (segment - 1);
  return int16_t((code & 0x80) ? value : -value);
}

inline int16_t LinearFromUlaw(uint8_t code) {
  code = uint8_t(~code);
  int value = (((code & 0x0F) << 3) + 0x84) << ((code & 0x70) >> 4);
  return int16_t((code & 0x80) ? 0x84 - value : value - 0x84);
}

// A sine of `hz` at `amplitude` (0..1 of full scale), 8000 samples a second.
inline std::vector<int16_t> Tone(double hz, int milliseconds, double amplitude = 0.25) {
  std::vector<int16_t> samples(size_t(milliseconds) * 8);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = int16_t(std::lround(amplitude * 32767 * std::sin(2 * M_PI * hz * double(i) / 8000)));
  return samples;
}

inline std::string AlawBytes(const std::vector<int16_t>& samples) {
  std::string bytes(samples.size(), '\0');
  for (size_t i = 0; i < samples.size(); ++i) bytes[i] = char(AlawFromLinear(samples[i]));
  return bytes;
}

inline std::string UlawBytes(const std::vector<int16_t>& samples) {
  std::string bytes(samples.size(), '\0');
  for (size_t i = 0; i < samples.size(); ++i) bytes[i] = char(UlawFromLinear(samples[i]));
  return bytes;
}

// A canonical 16-bit PCM WAV file.
inline std::string WavBytes(const std::vector<int16_t>& samples, int rate = 8000, int channels = 1) {
  auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto u16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  const uint32_t dataBytes = uint32_t(samples.size() * 2);
  std::string wav = "RIFF" + u32(36 + dataBytes) + "WAVEfmt " + u32(16) + u16(1) +
                    u16(uint16_t(channels)) + u32(uint32_t(rate)) +
                    u32(uint32_t(rate * channels * 2)) + u16(uint16_t(channels * 2)) + u16(16) +
                    "data" + u32(dataBytes);
  for (int16_t s : samples) wav += u16(uint16_t(s));
  return wav;
}

// The samples of a 16-bit PCM WAV file (all channels interleaved). The data chunk is read to
// the end of the file, whatever its header says: a recording still being written has not had
// its sizes filled in yet.
inline std::vector<int16_t> ReadWavSamples(const std::string& path) {
  const std::string wav = ReadFile(path);
  std::vector<int16_t> samples;
  if (wav.size() < 12 || wav.compare(0, 4, "RIFF") != 0 || wav.compare(8, 4, "WAVE") != 0)
    return samples;
  size_t at = 12;
  while (at + 8 <= wav.size()) {
    const uint32_t size = uint8_t(wav[at + 4]) | uint8_t(wav[at + 5]) << 8 |
                          uint8_t(wav[at + 6]) << 16 | uint32_t(uint8_t(wav[at + 7])) << 24;
    if (wav.compare(at, 4, "data") == 0) {
      for (size_t i = at + 8; i + 1 < wav.size(); i += 2)
        samples.push_back(int16_t(uint8_t(wav[i]) | uint8_t(wav[i + 1]) << 8));
      break;
    }
    at += 8 + size + (size & 1);
  }
  return samples;
}

// How much of a signal's power is at `hz` (Goertzel), 0..1: about 1 for a pure tone at that
// frequency, near 0 for silence, noise or another tone.
inline double ToneShare(const std::vector<int16_t>& samples, double hz, int rate = 8000) {
  if (samples.empty()) return 0;
  const double coefficient = 2 * std::cos(2 * M_PI * hz / rate);
  double s1 = 0, s2 = 0, energy = 0;
  for (int16_t x : samples) {
    const double s0 = x + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
    energy += double(x) * x;
  }
  if (energy <= 0) return 0;
  const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  return std::min(1.0, 2 * power / (double(samples.size()) * energy));
}

inline double Rms(const std::vector<int16_t>& samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (int16_t x : samples) sum += double(x) * x;
  return std::sqrt(sum / double(samples.size()));
}

// ---------------------------------------------------------------------------------------------
// RTP: what a test reads, and RFC 4733 keys on any payload type

struct RtpPacket {
  std::chrono::steady_clock::time_point arrival;
  int sourcePort = 0;
  bool marker = false;
  int payloadType = -1;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  std::string payload;
};

// Reads a plain RTP packet (version 2; CSRCs, extension and padding skipped); nullopt for
// anything else.
inline std::optional<RtpPacket> ParseRtpPacket(const std::string& bytes) {
  if (bytes.size() < 12 || (uint8_t(bytes[0]) >> 6) != 2) return std::nullopt;
  RtpPacket p;
  const uint8_t* b = reinterpret_cast<const uint8_t*>(bytes.data());
  p.marker = (b[1] & 0x80) != 0;
  p.payloadType = b[1] & 0x7F;
  p.sequence = uint16_t(b[2] << 8 | b[3]);
  p.timestamp = uint32_t(b[4]) << 24 | b[5] << 16 | b[6] << 8 | b[7];
  p.ssrc = uint32_t(b[8]) << 24 | b[9] << 16 | b[10] << 8 | b[11];
  size_t start = 12 + 4 * size_t(b[0] & 0x0F), end = bytes.size();
  if ((b[0] & 0x10) != 0) {
    if (start + 4 > end) return std::nullopt;
    start += 4 + 4 * size_t(b[start + 2] << 8 | b[start + 3]);
  }
  if ((b[0] & 0x20) != 0 && end > 0) {
    const size_t pad = b[end - 1];
    if (pad == 0 || pad > end) return std::nullopt;
    end -= pad;
  }
  if (start > end) return std::nullopt;
  p.payload = bytes.substr(start, end - start);
  return p;
}

// The keys in a stream of RFC 4733 packets of one payload type: one key per event, an event
// being its SSRC and RTP timestamp (so repeated updates and end packets count once). Events
// 0-9, 10 '*', 11 '#', 12-15 'A'-'D'. Only events that ended (E bit) count when `endedOnly`.
inline std::string KeysIn(const std::vector<RtpPacket>& packets, int payloadType,
                          bool endedOnly = true) {
  static const char kKeys[] = "0123456789*#ABCD";
  std::string keys;
  std::vector<std::pair<uint32_t, uint32_t>> seen;
  for (const RtpPacket& p : packets) {
    if (p.payloadType != payloadType || p.payload.size() < 4) continue;
    const uint8_t event = uint8_t(p.payload[0]);
    const bool end = (uint8_t(p.payload[1]) & 0x80) != 0;
    if (event > 15 || (endedOnly && !end)) continue;
    const auto id = std::make_pair(p.ssrc, p.timestamp);
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
    seen.push_back(id);
    keys += kKeys[event];
  }
  return keys;
}

// The payloads of one payload type, end to end, in order of arrival.
inline std::string PayloadBytes(const std::vector<RtpPacket>& packets, int payloadType) {
  std::string bytes;
  for (const RtpPacket& p : packets)
    if (p.payloadType == payloadType) bytes += p.payload;
  return bytes;
}

// A loopback UDP socket of the test that keeps every RTP packet sent to it, with its time of
// arrival and source port; give its port as a peer's media port to measure what is sent.
class RtpSink {
public:
  RtpSink() {
    m_fd = socket(AF_INET, SOCK_DGRAM, 0);
    int buffer = 4 << 20;
    setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // An even port with the one above it free, as an SDP answerer may send RTCP there.
    for (int attempt = 0; attempt < 100 && m_port == 0; ++attempt) {
      const int port = FreeLoopbackPorts(SOCK_DGRAM, 2, true)[0];
      addr.sin_port = htons(uint16_t(port));
      if (bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) m_port = port;
    }
    if (m_port == 0) throw std::runtime_error("RtpSink: no port");
    m_reader = std::thread([this] { Read(); });
  }
  ~RtpSink() {
    m_stop = true;
    if (m_reader.joinable()) m_reader.join();
    close(m_fd);
  }
  RtpSink(const RtpSink&) = delete;
  RtpSink& operator=(const RtpSink&) = delete;

  int Port() const { return m_port; }

  std::vector<RtpPacket> Packets() {
    std::lock_guard lock(m_lock);
    return m_packets;
  }
  size_t Count(int payloadType = -1) {
    std::lock_guard lock(m_lock);
    return size_t(std::count_if(m_packets.begin(), m_packets.end(), [&](const RtpPacket& p) {
      return payloadType < 0 || p.payloadType == payloadType;
    }));
  }
  // Waits at most `seconds` until `predicate(packets)` holds.
  template <typename Predicate>
  bool WaitUntil(Predicate predicate, double seconds) {
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(int64_t(seconds * 1000)),
                              [&] { return predicate(m_packets); });
  }
  void Clear() {
    std::lock_guard lock(m_lock);
    m_packets.clear();
  }

private:
  void Read() {
    char buffer[2048];
    while (!m_stop) {
      pollfd p{m_fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(m_fd, buffer, sizeof buffer, 0,
                                 reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      std::optional<RtpPacket> packet = ParseRtpPacket(std::string(buffer, size_t(n)));
      if (!packet) continue;
      packet->arrival = std::chrono::steady_clock::now();
      packet->sourcePort = ntohs(from.sin_port);
      std::lock_guard lock(m_lock);
      m_packets.push_back(std::move(*packet));
      m_changed.notify_all();
    }
  }

  int m_fd = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_reader;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<RtpPacket> m_packets;
};

// One RTP packet to send `offsetMs` after the first.
struct TimedRtp {
  int offsetMs = 0;
  std::string bytes;
};

struct KeysRtpOptions {
  int payloadType = 101;
  int toneMs = 100;          // how long each key is held
  int gapMs = 100;           // silence between keys
  int packetMs = 20;         // one update every packetMs while the key is held
  uint32_t ssrc = 0x7E11C0DE;
  uint16_t firstSequence = 1000;
  uint32_t firstTimestamp = 16000;
  int volume = 10;           // dBm0 below the reference, as RFC 4733 carries it
};

inline std::string RtpHeaderBytes(bool marker, int payloadType, uint16_t sequence,
                                  uint32_t timestamp, uint32_t ssrc) {
  return std::string{char(0x80), char((marker ? 0x80 : 0) | (payloadType & 0x7F)),
                     char(sequence >> 8), char(sequence),
                     char(timestamp >> 24), char(timestamp >> 16), char(timestamp >> 8), char(timestamp),
                     char(ssrc >> 24), char(ssrc >> 16), char(ssrc >> 8), char(ssrc)};
}

// RFC 4733 packets for `digits` (0-9 * # A-D; anything else is skipped): per key a first packet
// with the marker, updates every packetMs with the duration so far, and the final duration
// three times with the end bit; every packet of a key shares the key's start timestamp, the
// sequence number grows by one per packet.
inline std::vector<TimedRtp> KeysRtp(const std::string& digits, const KeysRtpOptions& o = {}) {
  static const std::string kKeys = "0123456789*#ABCD";
  std::vector<TimedRtp> packets;
  uint16_t sequence = o.firstSequence;
  uint32_t timestamp = o.firstTimestamp;
  int at = 0;
  for (char digit : digits) {
    const size_t event = kKeys.find(char(std::toupper(uint8_t(digit))));
    if (event == std::string::npos) continue;
    auto eventPayload = [&](bool end, int durationMs) {
      const uint16_t duration = uint16_t(durationMs * 8);
      return std::string{char(event), char((end ? 0x80 : 0) | (o.volume & 0x3F)),
                         char(duration >> 8), char(duration)};
    };
    int held = o.packetMs;
    packets.push_back({at, RtpHeaderBytes(true, o.payloadType, sequence++, timestamp, o.ssrc) +
                               eventPayload(false, held)});
    while (held + o.packetMs < o.toneMs) {
      held += o.packetMs;
      packets.push_back({at + held - o.packetMs,
                         RtpHeaderBytes(false, o.payloadType, sequence++, timestamp, o.ssrc) +
                             eventPayload(false, held)});
    }
    for (int i = 0; i < 3; ++i)
      packets.push_back({at + o.toneMs - o.packetMs + i,
                         RtpHeaderBytes(false, o.payloadType, sequence++, timestamp, o.ssrc) +
                             eventPayload(true, o.toneMs)});
    at += o.toneMs + o.gapMs;
    timestamp += uint32_t((o.toneMs + o.gapMs) * 8);
  }
  return packets;
}

// The packets as a pcap capture (Ethernet, IPv4, UDP from 127.0.0.1:srcPort to dstPort), the
// form sipp's play_pcap_audio replays: it keeps the capture's pace, sends from its own media
// port and maps the lowest destination port of the capture to the far side's media port.
inline std::string PcapOfRtp(const std::vector<TimedRtp>& packets, int srcPort = 40000,
                             int dstPort = 40002) {
  auto u32le = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto u16le = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  auto u16be = [](uint16_t v) { return std::string{char(v >> 8), char(v)}; };
  std::string pcap = u32le(0xA1B2C3D4) + u16le(2) + u16le(4) + u32le(0) + u32le(0) +
                     u32le(65535) + u32le(1 /* Ethernet */);
  const uint32_t start = 1700000000;
  uint16_t id = 1;
  for (const TimedRtp& packet : packets) {
    const uint16_t udpLength = uint16_t(8 + packet.bytes.size());
    const uint16_t ipLength = uint16_t(20 + udpLength);
    std::string ip = std::string{char(0x45), 0} + u16be(ipLength) + u16be(id++) +
                     std::string{0, 0, 64, 17, 0, 0} + std::string{127, 0, 0, 1} +
                     std::string{127, 0, 0, 1};
    uint32_t sum = 0;
    for (size_t i = 0; i < ip.size(); i += 2) sum += uint8_t(ip[i]) << 8 | uint8_t(ip[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    const uint16_t checksum = uint16_t(~sum);
    ip[10] = char(checksum >> 8);
    ip[11] = char(checksum);
    const std::string udp = u16be(uint16_t(srcPort)) + u16be(uint16_t(dstPort)) +
                            u16be(udpLength) + u16be(0);
    const std::string frame = std::string(12, '\0') + u16be(0x0800) + ip + udp + packet.bytes;
    pcap += u32le(start + uint32_t(packet.offsetMs / 1000)) +
            u32le(uint32_t(packet.offsetMs % 1000) * 1000) + u32le(uint32_t(frame.size())) +
            u32le(uint32_t(frame.size())) + frame;
  }
  return pcap;
}

// A pcap of RFC 4733 keys for the [dtmf_pcap] key of the scenarios (with dtmf_mode 2).
inline std::string WriteKeysPcap(const std::string& path, const std::string& digits,
                                 const KeysRtpOptions& options = {}) {
  WriteFile(path, PcapOfRtp(KeysRtp(digits, options)));
  return path;
}

// ---------------------------------------------------------------------------------------------
// sipp

inline std::string ScenarioPath(const std::string& name) {
  return name.find('/') != std::string::npos
             ? name
             : std::string(XVC_SOURCE_DIR) + "/drivers/sip/scenarios/" + name;
}

struct SippOptions {
  // A file of drivers/sip/scenarios ("uac_call.xml"), or a path with a '/'.
  std::string scenario;
  // "127.0.0.1:PORT" for a caller or a prober; empty for a called party or a registrar.
  std::string target;
  // -key NAME VALUE, over the defaults of SippPeer::DefaultKeys.
  std::map<std::string, std::string> keys;
  std::string service = "5000";  // -s: the user part of the request URI (the number called)
  int calls = 1;                 // -m: the calls to make or take before sipp ends
  double rate = 0;               // -r: new calls a second; 0 leaves sipp's 10
  int limit = 0;                 // -l: calls at once at most; 0 leaves sipp's own
  int recvTimeoutMs = 10000;     // -recv_timeout: a call waiting longer for a message fails
  int globalTimeoutS = 0;        // -timeout with -timeout_error; 0: none
  bool traceMessages = true;     // -trace_msg: every message to messages.log (not for load)
  bool traceStat = false;        // -trace_stat -fd 1: statistics every second to stat.csv
  // Raw 8 kHz G.711 for rtp_stream: copied to audio.alaw / audio.ulaw in sipp's folder. Empty:
  // one second of 1000 Hz at a quarter of full scale, A-law and mu-law.
  std::string audioAlaw, audioUlaw;
  std::vector<std::string> extraArgs;  // anything else: "-aa", "-default_behaviors", ...
};

// One sipp run. Starts in the constructor and waits (at most 5 s) until sipp holds its SIP
// port; SipPort and MediaPort are its -p and -mp. Ends when the destructor kills it, if it has
// not ended by itself (with -m calls done). Runs in the foreground without its screen: -nostdin
// keeps it from reading the keyboard, and with its output going to a file (not a terminal)
// sipp prints plain text, its final screens only.
class SippPeer {
public:
  // Keys of every scenario, so that each may be started without naming any: sipp refuses to
  // load a scenario naming a key the command line does not give. Unused ones do no harm.
  static std::map<std::string, std::string> DefaultKeys(int mediaPort, const std::string& folder) {
    return {{"codecs", "8 0 101"},     {"event_pt", "101"},
            {"rtp_port", std::to_string(mediaPort)},
            {"audio", "0"},            {"keys_after_ms", "300"},
            {"dtmf_mode", "0"},        {"dtmf", "1"},
            {"dtmf_pcap", folder + "/keys.pcap"},
            {"bye_after_ms", "0"},     {"ring_ms", "0"},
            {"info_keys", "1"},        {"info_gap_ms", "50"},
            {"cancel_after_ms", "0"},  {"expect", "486"},
            {"hold_after_ms", "200"},  {"resume_after_ms", "200"},
            {"auth_user", "1001"},     {"auth_pass", "secret"},
            {"expires", "60"}};
  }

  explicit SippPeer(SippOptions options) : m_options(std::move(options)), m_folder("trellis-sipp") {
    // A port picked free can be taken by another test before sipp binds it; sipp then ends
    // at once with 254 and is started again on other ports.
    for (int attempt = 0; attempt < 5; ++attempt) {
      Launch();
      if (!m_startError.empty() || m_process.Running() || m_process.Wait(0.2) != 254) break;
    }
  }

private:
  void Launch() {
    std::remove(m_folder.Path("errors.log").c_str());  // what a failed start wrote
    const std::vector<int> sip = FreeLoopbackPorts(SOCK_DGRAM, 2);
    const std::vector<int> media = FreeLoopbackPorts(SOCK_DGRAM, 4, true);
    m_sipPort = sip[0];
    m_controlPort = sip[1];
    m_mediaPort = media[0];

    const std::vector<int16_t> tone = Tone(1000, 1000);
    WriteFile(m_folder.Path("audio.alaw"),
              m_options.audioAlaw.empty() ? AlawBytes(tone) : ReadFile(m_options.audioAlaw));
    WriteFile(m_folder.Path("audio.ulaw"),
              m_options.audioUlaw.empty() ? UlawBytes(tone) : ReadFile(m_options.audioUlaw));
    WriteKeysPcap(m_folder.Path("keys.pcap"), "1");

    std::map<std::string, std::string> keys = DefaultKeys(m_mediaPort, m_folder.Dir());
    for (const auto& [name, value] : m_options.keys) keys[name] = value;

    std::vector<std::string> args;
    if (!m_options.target.empty()) args.push_back(m_options.target);
    auto add = [&](std::initializer_list<std::string> more) { args.insert(args.end(), more); };
    add({"-sf", ScenarioPath(m_options.scenario), "-i", "127.0.0.1", "-mi", "127.0.0.1",
         "-p", std::to_string(m_sipPort), "-mp", std::to_string(m_mediaPort),
         "-ci", "127.0.0.1", "-cp", std::to_string(m_controlPort), "-nostdin",
         "-s", m_options.service, "-m", std::to_string(m_options.calls),
         "-recv_timeout", std::to_string(m_options.recvTimeoutMs),
         "-trace_err", "-error_file", m_folder.Path("errors.log"),
         "-trace_screen", "-screen_file", m_folder.Path("screen.log")});
    if (m_options.rate > 0) {
      char rate[32];
      std::snprintf(rate, sizeof rate, "%g", m_options.rate);
      add({"-r", rate});
    }
    if (m_options.limit > 0) add({"-l", std::to_string(m_options.limit)});
    if (m_options.globalTimeoutS > 0)
      add({"-timeout", std::to_string(m_options.globalTimeoutS) + "s", "-timeout_error"});
    if (m_options.traceMessages) add({"-trace_msg", "-message_file", m_folder.Path("messages.log")});
    if (m_options.traceStat) add({"-trace_stat", "-stf", m_folder.Path("stat.csv"), "-fd", "1"});
    for (const auto& [name, value] : keys) add({"-key", name, value});
    args.insert(args.end(), m_options.extraArgs.begin(), m_options.extraArgs.end());
    m_commandLine = "sipp";
    for (const std::string& a : args)
      m_commandLine += " " + (a.find(' ') == std::string::npos && !a.empty() ? a : "'" + a + "'");

    const std::string program = FindProgram("sipp");
    if (program.empty() ||
        !m_process.Start(program, args, m_folder.Dir(), m_folder.Path("output.log"))) {
      m_startError = "sipp could not be started (is sip-tester installed?)";
      return;
    }
    for (int i = 0; i < 500 && m_process.Running() && !UdpPortTaken(m_sipPort); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The port may be bound by whoever took it: a sipp that could not bind has ended by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }

public:
  ~SippPeer() { Kill(); }
  SippPeer(const SippPeer&) = delete;
  SippPeer& operator=(const SippPeer&) = delete;

  int SipPort() const { return m_sipPort; }
  int MediaPort() const { return m_mediaPort; }
  int ControlPort() const { return m_controlPort; }
  // Where to send requests to this peer: "127.0.0.1:PORT".
  std::string Address() const { return "127.0.0.1:" + std::to_string(m_sipPort); }
  const std::string& Dir() const { return m_folder.Dir(); }
  const std::string& CommandLine() const { return m_commandLine; }

  // sipp's exit code, waiting at most `seconds`; -1 while it still runs. sipp documents:
  // 0 every call succeeded, 1 at least one failed, 97 ended by an internal command, 99 ended
  // normally without any call, 255 (-1) a fatal error such as a scenario it cannot load, 254
  // (-2) a socket it cannot bind. 127 here: the program could not be run.
  int Wait(double seconds) {
    if (!m_startError.empty()) return 127;
    m_exitCode = m_process.Wait(seconds);
    return m_exitCode;
  }
  // Ends it now (SIGTERM, then SIGKILL); its calls count as neither success nor failure.
  void Kill() { m_process.Kill(); }
  // A soft stop: no new calls, the ongoing ones finish (sipp's SIGUSR1).
  void Finish() {
    if (m_process.Pid() > 0) kill(m_process.Pid(), SIGUSR1);
  }

  std::string ErrorLog() const { return ReadFile(m_folder.Path("errors.log")); }
  std::string Output() const { return ReadFile(m_folder.Path("output.log")); }
  std::string Screen() const { return ReadFile(m_folder.Path("screen.log")); }
  std::string Messages() const { return ReadFile(m_folder.Path("messages.log")); }
  std::string Statistics() const { return ReadFile(m_folder.Path("stat.csv")); }

  // Everything that explains a failure, for an assertion's message.
  std::string Report() const {
    std::string report = "--- " + m_options.scenario + " (" + m_commandLine + "), exit " +
                         std::to_string(m_exitCode) + "\n";
    if (!m_startError.empty()) report += m_startError + "\n";
    report += "--- errors:\n" + Tail(ErrorLog(), 3000) + "\n";
    report += "--- output:\n" + Tail(Output(), 5000) + "\n";
    if (m_options.traceMessages) report += "--- messages:\n" + Tail(Messages(), 5000) + "\n";
    return report;
  }

private:
  SippOptions m_options;
  PeerFolder m_folder;
  PeerProcess m_process;
  int m_sipPort = 0, m_mediaPort = 0, m_controlPort = 0;
  int m_exitCode = -1;
  std::string m_commandLine, m_startError;
};

// ---------------------------------------------------------------------------------------------
// baresip

// A flat JSON object (as baresip's events and responses are) read into text values: strings
// unescaped, true/false/null/numbers as written. Nested objects and arrays are skipped.
inline std::map<std::string, std::string> ParseFlatJson(const std::string& json) {
  std::map<std::string, std::string> fields;
  size_t i = json.find('{');
  if (i == std::string::npos) return fields;
  ++i;
  auto skipSpace = [&] { while (i < json.size() && std::isspace(uint8_t(json[i]))) ++i; };
  auto readString = [&](std::string& out) {
    ++i;  // opening quote
    while (i < json.size() && json[i] != '"') {
      if (json[i] == '\\' && i + 1 < json.size()) {
        const char e = json[++i];
        switch (e) {
          case 'n': out += '\n'; break;
          case 't': out += '\t'; break;
          case 'r': out += '\r'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'u':
            if (i + 4 < json.size()) {
              const unsigned code = unsigned(std::stoul(json.substr(i + 1, 4), nullptr, 16));
              if (code < 0x80) {
                out += char(code);
              } else if (code < 0x800) {
                out += char(0xC0 | code >> 6);
                out += char(0x80 | (code & 0x3F));
              } else {
                out += char(0xE0 | code >> 12);
                out += char(0x80 | ((code >> 6) & 0x3F));
                out += char(0x80 | (code & 0x3F));
              }
              i += 4;
            }
            break;
          default: out += e;
        }
        ++i;
      } else {
        out += json[i++];
      }
    }
    ++i;  // closing quote
  };
  while (i < json.size()) {
    skipSpace();
    if (i >= json.size() || json[i] == '}') break;
    if (json[i] == ',') { ++i; continue; }
    if (json[i] != '"') break;
    std::string key, value;
    readString(key);
    skipSpace();
    if (i < json.size() && json[i] == ':') ++i;
    skipSpace();
    if (i < json.size() && json[i] == '"') {
      readString(value);
    } else if (i < json.size() && (json[i] == '{' || json[i] == '[')) {
      int depth = 0;
      bool inString = false;
      for (; i < json.size(); ++i) {
        const char c = json[i];
        if (inString) {
          if (c == '\\') ++i;
          else if (c == '"') inString = false;
        } else if (c == '"') {
          inString = true;
        } else if (c == '{' || c == '[') {
          ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
          ++i;
          break;
        }
      }
    } else {
      while (i < json.size() && json[i] != ',' && json[i] != '}') value += json[i++];
      while (!value.empty() && std::isspace(uint8_t(value.back()))) value.pop_back();
    }
    fields[key] = value;
  }
  return fields;
}

// ctrl_tcp frames every JSON text as a netstring: "LENGTH:TEXT," with LENGTH in decimal.
inline std::string Netstring(const std::string& text) {
  return std::to_string(text.size()) + ":" + text + ",";
}

// An event baresip reports over ctrl_tcp: {"event":true,"type":"CALL_ESTABLISHED",
// "class":"call","accountaor":"sip:...","direction":"incoming","peeruri":"sip:...",
// "id":"<Call-ID>","param":"..."}.
struct BaresipEvent {
  std::string type, klass, direction, peerUri, callId, param, accountAor, json;
};

struct BaresipResponse {
  bool ok = false;
  std::string data;  // the command's text output, or why it failed
  bool answered = false;  // false: no response within the time allowed
};

struct BaresipOptions {
  // One account line of baresip's, added once the control socket is up (so no event of its,
  // REGISTER_OK above all, is missed). With regint=0 it does not register. Examples:
  //   <sip:1001@127.0.0.1:DRIVERPORT>;auth_pass=secret;regint=60   registers with digest
  //   <sip:agent@127.0.0.1>;regint=0                               only calls and is called
  // answermode and audio_codecs are appended unless the line gives them.
  std::string account = "<sip:agent@127.0.0.1>;regint=0";
  bool autoAnswer = true;  // answermode=auto; else manual (CALL_INCOMING, then Answer())
  std::string audioCodecs = "pcma,pcmu";
  // An 8 kHz mono 16-bit WAV for the microphone; empty: a 440 Hz tone at a quarter of full
  // scale. Padded with silence to sourceSeconds: baresip 1.0.0 ends the call when the file
  // ends (an AUDIO_ERROR "end of file", then CALL_CLOSED).
  std::string sourceWav;
  int sourceSeconds = 120;
  // A PEM file of the certificates baresip trusts for TLS (the driver's, made by the test).
  std::string caFile;
  // The account's media encryption ("srtp-mand": RTP/SAVP with SDES keys, nothing else);
  // empty, none. Loads baresip's srtp module.
  std::string mediaEncryption;
  int maxCalls = 4;          // calls at once (a load of many calls from one softphone)
  bool recordCalls = true;   // the sndfile filter; a load leaves it out
};

// baresip 1.0.0 as a softphone: SIP on a free UDP (and TCP) port of 127.0.0.1, ctrl_tcp on a
// free TCP port, audio only (g711), no NAT helpers, no sound card: the microphone is the aufile
// module reading a WAV file, the speaker the aubridge module (a device nobody listens to), and
// the sndfile filter records both directions of every call, as 16-bit WAV at 8 kHz, to
// Recordings(): dump-<time>-dec.wav what it heard, dump-<time>-enc.wav what it sent.
class BaresipPeer {
public:
  explicit BaresipPeer(BaresipOptions options = {})
      : m_options(std::move(options)), m_folder("trellis-baresip") {
    // baresip listens for SIP on UDP and TCP both, on the one port, and for TLS on the port
    // above it; a start that cannot bind any of them fails as a whole.
    for (int attempt = 0; attempt < 100 && m_sipPort == 0; ++attempt) {
      const int port = FreeLoopbackPorts(SOCK_DGRAM, 1)[0];
      if (port < 65535 && !TcpPortTaken(port) && !TcpPortTaken(port + 1)) m_sipPort = port;
    }
    do {
      m_controlPort = FreeLoopbackPorts(SOCK_STREAM, 1)[0];
    } while (m_controlPort == m_sipPort);
    std::filesystem::create_directories(RecordingsDir());

    std::vector<int16_t> source = m_options.sourceWav.empty()
                                      ? Tone(440, 1000)
                                      : ReadWavSamples(m_options.sourceWav);
    if (m_options.sourceWav.empty()) {
      const std::vector<int16_t> second = source;
      while (source.size() < size_t(m_options.sourceSeconds) * 8000)
        source.insert(source.end(), second.begin(), second.end());
    } else if (source.size() < size_t(m_options.sourceSeconds) * 8000) {
      source.resize(size_t(m_options.sourceSeconds) * 8000, 0);
    }
    WriteFile(m_folder.Path("microphone.wav"), WavBytes(source));
    WriteFile(m_folder.Path("config"), Config());
    WriteFile(m_folder.Path("accounts"), "");

    const std::string program = FindProgram("baresip");
    if (program.empty() || !m_process.Start(program, {"-f", m_folder.Dir()}, m_folder.Dir(),
                                            m_folder.Path("output.log"))) {
      m_startError = "baresip could not be started (is baresip-core installed?)";
      return;
    }
    Connect();
    if (m_fd < 0) {
      m_startError = "baresip's ctrl_tcp did not answer";
      return;
    }
    std::string account = m_options.account;
    if (account.find("answermode=") == std::string::npos)
      account += m_options.autoAnswer ? ";answermode=auto" : ";answermode=manual";
    if (account.find("audio_codecs=") == std::string::npos)
      account += ";audio_codecs=" + m_options.audioCodecs;
    if (!m_options.mediaEncryption.empty()) account += ";mediaenc=" + m_options.mediaEncryption;
    const BaresipResponse created = Command("uanew", account);
    if (!created.ok) m_startError = "uanew failed: " + created.data;
  }

  ~BaresipPeer() {
    if (m_fd >= 0 && m_process.Running()) {
      // quit unregisters first (a registrar sees the REGISTER with Expires 0); one that no
      // longer answers must not hold the test up for the transaction's 32 s.
      Send("quit", "", "quit");
      m_process.Wait(1.5);
    }
    m_process.Kill(SIGKILL);
    m_stop = true;
    if (m_reader.joinable()) m_reader.join();
    if (m_fd >= 0) close(m_fd);
  }
  BaresipPeer(const BaresipPeer&) = delete;
  BaresipPeer& operator=(const BaresipPeer&) = delete;

  bool Started() const { return m_startError.empty(); }
  const std::string& StartError() const { return m_startError; }
  int SipPort() const { return m_sipPort; }
  int ControlPort() const { return m_controlPort; }
  // Where to send requests to it: "127.0.0.1:PORT".
  std::string Address() const { return "127.0.0.1:" + std::to_string(m_sipPort); }
  const std::string& Dir() const { return m_folder.Dir(); }
  std::string RecordingsDir() const { return m_folder.Path("recordings"); }
  std::string Output() const { return ReadFile(m_folder.Path("output.log")); }

  // One ctrl_tcp command ("dial", "hangup", "accept", "hold", "resume", "sndcode", "uanew",
  // "reginfo", "listcalls", "quit", ... as "help" lists them), waiting at most `seconds` for
  // its response. `params` is the command's argument text.
  BaresipResponse Command(const std::string& command, const std::string& params = "",
                          double seconds = 5) {
    const std::string token = "t" + std::to_string(++m_nextToken);
    if (!Send(command, params, token)) return {};
    std::unique_lock lock(m_lock);
    BaresipResponse response;
    m_changed.wait_for(lock, std::chrono::milliseconds(int64_t(seconds * 1000)), [&] {
      auto found = m_responses.find(token);
      if (found == m_responses.end()) return false;
      response = found->second;
      m_responses.erase(found);
      return true;
    });
    return response;
  }
  // The raw JSON of a command, for anything the helpers below do not cover.
  bool SendJson(const std::string& json) {
    const std::string frame = Netstring(json);
    return m_fd >= 0 && send(m_fd, frame.data(), frame.size(), MSG_NOSIGNAL) == ssize_t(frame.size());
  }

  BaresipResponse Dial(const std::string& uri) { return Command("dial", uri); }
  BaresipResponse Answer() { return Command("accept"); }
  BaresipResponse Hangup() { return Command("hangup"); }
  BaresipResponse Hold() { return Command("hold"); }
  BaresipResponse Resume() { return Command("resume"); }
  // Keys as RFC 4733 telephone-events on the call's negotiated payload type, one command
  // each (sndcode takes one key at a time), `gapMs` apart.
  bool SendDigits(const std::string& digits, int gapMs = 250) {
    for (char digit : digits) {
      if (!Command("sndcode", std::string(1, digit)).ok) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
    }
    return true;
  }

  // The next event of `type` not yet returned by WaitEvent (so a test can wait for the same
  // type twice, call after call), waiting at most `seconds`. Types seen from 1.0.0:
  // REGISTER_OK, REGISTER_FAIL, CALL_INCOMING (manual answer only), CALL_RINGING,
  // CALL_PROGRESS, CALL_ESTABLISHED, CALL_CLOSED (param: the reason), CALL_LOCAL_SDP,
  // CALL_REMOTE_SDP, CALL_RTPESTAB, AUDIO_ERROR.
  std::optional<BaresipEvent> WaitEvent(const std::string& type, double seconds = 10) {
    std::unique_lock lock(m_lock);
    std::optional<BaresipEvent> event;
    m_changed.wait_for(lock, std::chrono::milliseconds(int64_t(seconds * 1000)), [&] {
      for (size_t i = 0; i < m_events.size(); ++i) {
        if (m_taken[i] || m_events[i].type != type) continue;
        m_taken[i] = true;
        event = m_events[i];
        return true;
      }
      return false;
    });
    return event;
  }
  bool WaitFor(const std::string& type, double seconds = 10) {
    return WaitEvent(type, seconds).has_value();
  }
  std::vector<BaresipEvent> Events() {
    std::lock_guard lock(m_lock);
    return m_events;
  }
  // Every event type so far, in order, for failure messages.
  std::string EventTypes() {
    std::lock_guard lock(m_lock);
    std::string types;
    for (const BaresipEvent& e : m_events) types += (types.empty() ? "" : " ") + e.type;
    return types;
  }

  // The WAV files the sndfile filter wrote, oldest first.
  std::vector<std::string> Recordings(const std::string& suffix = "") const {
    std::vector<std::string> files;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(RecordingsDir(), ignored)) {
      const std::string name = entry.path().string();
      if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        files.push_back(name);
    }
    std::sort(files.begin(), files.end());
    return files;
  }
  // What it heard in its latest call (decoded), and what it sent.
  std::vector<int16_t> Heard() const {
    const std::vector<std::string> files = Recordings("-dec.wav");
    return files.empty() ? std::vector<int16_t>{} : ReadWavSamples(files.back());
  }
  std::vector<int16_t> Said() const {
    const std::vector<std::string> files = Recordings("-enc.wav");
    return files.empty() ? std::vector<int16_t>{} : ReadWavSamples(files.back());
  }

  std::string Report() {
    return "--- baresip" + (m_startError.empty() ? "" : " (" + m_startError + ")") +
           ", events: " + EventTypes() + "\n--- output:\n" + Tail(Output(), 6000) + "\n";
  }

private:
  std::string Config() const {
    const std::string sink = "aubridge,trellis-nobody-" + std::to_string(m_sipPort);
    return "poll_method\tepoll\n"
           "sip_listen\t127.0.0.1:" + std::to_string(m_sipPort) + "\n"
           // Binds to loopback and puts 127.0.0.1 in its SDP, rather than the host's address.
           "net_interface\t127.0.0.1\n"
           "call_local_timeout\t120\n"
           "call_max_calls\t" + std::to_string(m_options.maxCalls) + "\n"
           "audio_player\t" + sink + "\n"
           "audio_alert\t" + sink + "\n"
           "audio_source\taufile," + m_folder.Path("microphone.wav") + "\n"
           "ausrc_srate\t8000\nauplay_srate\t8000\nausrc_channels\t1\nauplay_channels\t1\n"
           "audio_level\tno\n"
           "rtp_stats\tno\n"
           "rtcp_mux\tno\n"
           "module_path\t/usr/lib/baresip/modules\n"
           "module\tg711.so\n"
           + (m_options.recordCalls ? "module\tsndfile.so\n" : "") +
           "module\taufile.so\n"
           "module\taubridge.so\n" +
           (m_options.mediaEncryption.empty() ? std::string() : "module\tsrtp.so\n") +
           "module_app\tmenu.so\n"
           "module_app\tctrl_tcp.so\n"
           "ctrl_tcp_listen\t127.0.0.1:" + std::to_string(m_controlPort) + "\n"
           "snd_path\t" + RecordingsDir() + "\n"
           "ringback_disabled\tyes\n"
           "menu_bell\tno\n"
           "statmode_default\toff\n" +
           (m_options.caFile.empty() ? std::string() : "sip_cafile\t" + m_options.caFile + "\n");
  }

  void Connect() {
    for (int attempt = 0; attempt < 250 && m_process.Running(); ++attempt) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(uint16_t(m_controlPort));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        m_fd = fd;
        m_reader = std::thread([this] { Read(); });
        return;
      }
      close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  bool Send(const std::string& command, const std::string& params, const std::string& token) {
    std::string json = "{\"command\":" + xvc::JsonQuoted(command);
    if (!params.empty()) json += ",\"params\":" + xvc::JsonQuoted(params);
    json += ",\"token\":" + xvc::JsonQuoted(token) + "}";
    std::lock_guard lock(m_sendLock);
    return SendJson(json);
  }

  void Read() {
    std::string buffer;
    char chunk[4096];
    while (!m_stop) {
      pollfd p{m_fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = recv(m_fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buffer.append(chunk, size_t(n));
      for (;;) {
        const size_t colon = buffer.find(':');
        if (colon == std::string::npos || colon > 9) break;
        const size_t length = std::stoul(buffer.substr(0, colon));
        if (buffer.size() < colon + 1 + length + 1) break;
        Dispatch(buffer.substr(colon + 1, length));
        buffer.erase(0, colon + 1 + length + 1);  // the text and its ','
      }
    }
  }

  void Dispatch(const std::string& json) {
    std::map<std::string, std::string> fields = ParseFlatJson(json);
    std::lock_guard lock(m_lock);
    if (fields["response"] == "true") {
      m_responses[fields["token"]] = {fields["ok"] == "true", fields["data"], true};
    } else if (fields["event"] == "true") {
      m_events.push_back({fields["type"], fields["class"], fields["direction"], fields["peeruri"],
                          fields["id"], fields["param"], fields["accountaor"], json});
      m_taken.push_back(false);
    }
    m_changed.notify_all();
  }

  BaresipOptions m_options;
  PeerFolder m_folder;
  PeerProcess m_process;
  int m_sipPort = 0, m_controlPort = 0;
  std::string m_startError;
  int m_fd = -1;
  std::atomic<bool> m_stop{false};
  std::thread m_reader;
  std::mutex m_sendLock;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::map<std::string, BaresipResponse> m_responses;
  std::vector<BaresipEvent> m_events;
  std::vector<bool> m_taken;
  int m_nextToken = 0;
};

}  // namespace trellis::test
