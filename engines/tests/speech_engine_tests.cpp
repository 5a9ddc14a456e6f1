// The speech engines loaded by name as the core loads them: espeak-ng speaking Chinese into
// the WAV the drivers play, and the HTTP engine against a server this test runs on loopback,
// answering as a speech server would, or failing as one can.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/speech_engine.h"
#include "free_ports.h"
#include "platform/module_loader.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace {

// Drives each engine through the one function its module exports, then judges the file it leaves
// with a WAV reader written here, so no engine code checks itself. ReadWav parses the output, and
// Rms and ToneShare measure its samples. For the HTTP engine, Tone and WavOf make the audio, Ok
// and Chunked wrap it as responses, and SpeechServer sends them from its own thread while keeping
// the request for the test to inspect. The settings file must name the server's port before the
// engine is called.
speech::SynthesizeFn Engine(const char* name) {
  return reinterpret_cast<speech::SynthesizeFn>(
      xvc::FindExport(xvc::LoadModule(name), speech::kSynthesizeExport));
}

struct Wav {
  int format = 0, channels = 0, rate = 0, bits = 0;
  std::vector<int16_t> samples;
};

// Reads an unsigned little-endian number, highest byte first: 0x40 0x1F gives 0x1F40, which is
// 8000. There is no bounds check, so the caller makes sure that `at + bytes` lies within the
// string.
uint32_t Le(const std::string& s, size_t at, int bytes) {
  uint32_t v = 0;
  // The cast to uint8_t keeps a byte of 0x80 or more from being sign-extended over the bytes
  // already read.
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | uint8_t(s[at + size_t(i)]);
  return v;
}

// A missing, short or non-RIFF file gives a Wav of zeros, so the caller's expectations fail
// instead of a read going out of range.
Wav ReadWav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  Wav w;
  // 44 bytes cover each fixed offset read below. Those offsets presume a 16-byte format chunk with
  // the data chunk right after it.
  if (s.size() < 44 || s.compare(0, 4, "RIFF") != 0) return w;
  w.format = int(Le(s, 20, 2));
  w.channels = int(Le(s, 22, 2));
  w.rate = int(Le(s, 24, 4));
  w.bits = int(Le(s, 34, 2));
  const size_t size = Le(s, 40, 4);
  // Stops at the declared data size, so trailing chunks are not taken for samples, and at the end
  // of the file, where an odd last byte is dropped.
  for (size_t i = 44; i + 1 < s.size() && i < 44 + size; i += 2) w.samples.push_back(int16_t(Le(s, i, 2)));
  return w;
}

double Rms(const std::vector<int16_t>& samples) {
  double sum = 0;
  for (int16_t v : samples) sum += double(v) * v;
  return samples.empty() ? 0 : std::sqrt(sum / double(samples.size()));
}

// The share of a 1000 Hz tone in the samples (Goertzel), 0..1.
double ToneShare(const std::vector<int16_t>& x, double hz) {
  double s1 = 0, s2 = 0, energy = 0;
  // The rate is fixed at 8000 Hz, so samples at another rate would be measured at the wrong pitch.
  const double c = 2 * std::cos(2 * M_PI * hz / 8000.0);
  for (int16_t v : x) {
    const double s0 = v + c * s1 - s2;
    s2 = s1;
    s1 = s0;
    energy += double(v) * v;
  }
  // For a pure tone of amplitude A over N samples this comes to about (A*N/2)^2, while the energy
  // is about N*A^2/2. The ratio below then works out to 1, and silence gives 0 instead of a
  // division by zero.
  const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
  return energy > 0 ? 2 * power / (double(x.size()) * energy) : 0;
}

// The inverse of Le: 8000 in two bytes gives 0x40 0x1F.
std::string LeBytes(uint32_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += char((v >> (8 * i)) & 0xFF);
  return s;
}

std::string WavOf(const std::vector<int16_t>& samples, int rate) {
  // The RIFF size leaves out its own first 8 bytes, hence 36 plus the data: 16000 samples give
  // 32036.
  std::string d = "RIFF" + LeBytes(uint32_t(36 + samples.size() * 2), 4) + "WAVEfmt " + LeBytes(16, 4) +
                  LeBytes(1, 2) + LeBytes(1, 2) + LeBytes(uint32_t(rate), 4) + LeBytes(uint32_t(rate * 2), 4) +
                  LeBytes(2, 2) + LeBytes(16, 2) + "data" + LeBytes(uint32_t(samples.size() * 2), 4);
  for (int16_t v : samples) d += LeBytes(uint16_t(v), 2);
  return d;
}

std::vector<int16_t> Tone(double hz, int rate, int ms) {
  // Multiplies before dividing, so lengths that are not whole seconds keep their samples: 16000 Hz
  // for 250 ms gives 4000.
  std::vector<int16_t> t(size_t(rate) * size_t(ms) / 1000);
  for (size_t i = 0; i < t.size(); ++i) t[i] = int16_t(8000 * std::sin(2 * M_PI * hz * double(i) / rate));
  return t;
}

TEST(WarblerTest, SpeaksChineseIntoAPlayableWav) {
  xvc::test::TempDir dir;
  speech::SynthesizeFn speak = Engine("Warbler");
  ASSERT_NE(speak, nullptr);
  char error[256] = {};
  const std::string path = dir.File("hello.wav");
  ASSERT_EQ(speak("您好，欢迎致电，您的余额是三百元。", "", 0, 100, path.c_str(), error, sizeof error), 1) << error;
  const Wav w = ReadWav(path);
  EXPECT_EQ(w.format, 1);
  EXPECT_EQ(w.channels, 1);
  EXPECT_EQ(w.rate, 8000);
  EXPECT_EQ(w.bits, 16);
  const double seconds = double(w.samples.size()) / 8000.0;
  EXPECT_GT(seconds, 1.0) << "a sentence of 16 syllables";
  EXPECT_LT(seconds, 15.0);
  EXPECT_GT(Rms(w.samples), 300.0) << "speech, not silence";
  // A slower rate speaks the same text for longer.
  const std::string slow = dir.File("slow.wav");
  ASSERT_EQ(speak("您好，欢迎致电，您的余额是三百元。", "", 90, 100, slow.c_str(), error, sizeof error), 1) << error;
  // Integer arithmetic for one and a half times as long: 24000 samples at first call for more than
  // 36000 here.
  EXPECT_GT(ReadWav(slow).samples.size(), w.samples.size() * 3 / 2);
  // A voice it does not have: a reason, and no file.
  const std::string none = dir.File("none.wav");
  EXPECT_EQ(speak("你好", "no-such-voice", 0, 100, none.c_str(), error, sizeof error), 0);
  EXPECT_NE(std::string(error).find("no-such-voice"), std::string::npos) << error;
  EXPECT_FALSE(std::ifstream(none).good());
}

// A one-connection-at-a-time HTTP server on loopback: each request is read whole and answered
// by `answer` (the raw response; empty: the connection is held open without a word).
class SpeechServer {
public:
  using Answer = std::function<std::string(const std::string& request)>;
  explicit SpeechServer(Answer answer) : m_answer(std::move(answer)) {
    m_fd = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero, so the system picks a free one, and getsockname reads it back for
    // port().
    bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &n);
    m_port = ntohs(a.sin_port);
    listen(m_fd, 4);
    // Started last, because Serve uses the listening socket as soon as it runs.
    m_thread = std::thread([this] { Serve(); });
  }
  // The flag goes up before the join so that Serve's loops end, and the descriptor is closed only
  // after it, so the thread never polls a closed or reused number.
  ~SpeechServer() {
    m_stop = true;
    shutdown(m_fd, SHUT_RDWR);
    m_thread.join();
    close(m_fd);
  }
  int port() const { return m_port; }
  std::string LastRequest() {
    std::lock_guard lock(m_lock);
    return m_last;
  }

private:
  void Serve() {
    while (!m_stop) {
      pollfd p{m_fd, POLLIN, 0};
      // Waking every 50 ms lets the loop notice m_stop even when nobody connects.
      if (poll(&p, 1, 50) != 1) continue;
      const int c = accept(m_fd, nullptr, nullptr);
      if (c < 0) continue;
      std::string request;
      char buffer[4096];
      for (;;) {
        const size_t head = request.find("\r\n\r\n");
        if (head != std::string::npos) {
          // Without this header the body counts as empty and the request ends at the blank line.
          // With a length of 6, reading goes on until 6 bytes follow it. The 16 added below skips
          // the header's name, colon and space.
          const size_t at = request.find("Content-Length: ");
          const size_t length = at == std::string::npos ? 0 : size_t(std::atol(request.c_str() + at + 16));
          if (request.size() >= head + 4 + length) break;
        }
        const ssize_t n = recv(c, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, size_t(n));
      }
      {
        // Stored before the answer goes out, so a caller that has its response finds its own
        // request in LastRequest.
        std::lock_guard lock(m_lock);
        m_last = request;
      }
      const std::string response = m_answer(request);
      if (response.empty()) {
        // Holds the silent connection until the client gives up or the server is destroyed;
        // anything more the client sends is read and dropped.
        while (!m_stop) {
          pollfd q{c, POLLIN, 0};
          if (poll(&q, 1, 50) == 1 && recv(c, buffer, sizeof buffer, 0) <= 0) break;
        }
      } else {
        // Without MSG_NOSIGNAL, a client that has already hung up would end the whole test process
        // with SIGPIPE.
        send(c, response.data(), response.size(), MSG_NOSIGNAL);
      }
      // Closing is what ends a response that promised more than it sent, such as 4 bytes of 9999.
      close(c);
    }
  }
  Answer m_answer;
  int m_fd = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::mutex m_lock;
  std::string m_last;
  std::thread m_thread;
};

std::string Ok(const std::string& body, const std::string& type = "audio/wav") {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

std::string Chunked(const std::string& body) {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  // A 32044-byte WAV goes out as 32 chunks headed 3e8 and one of 44 bytes headed 2c; the zero
  // chunk then ends the body.
  for (size_t at = 0; at < body.size(); at += 1000) {
    const std::string piece = body.substr(at, 1000);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", piece.size());
    out += std::string(size) + "\r\n" + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST(HeraldTest, PlaysWhatTheServerSpeaksAndSaysWhyWhenItCannot) {
  xvc::test::TempDir home;
  // Set before the engine is loaded, so that its settings come from the temporary directory.
  xvc::test::ScopedEnv env("XVC_HOME", home.Dir().c_str());
  speech::SynthesizeFn speak = Engine("Herald");
  ASSERT_NE(speak, nullptr);
  const std::vector<int16_t> tone16k = Tone(1000, 16000, 1000);
  // One byte a sample: 8000 bytes make one second at 8 kHz.
  std::string alaw(8000, '\0');
  for (size_t i = 0; i < alaw.size(); ++i) alaw[i] = char(i % 2 ? 0xD5 : 0x55 ^ 0x2A);
  struct Row {
    const char* name;
    std::string format;  // 音频格式
    SpeechServer::Answer answer;
    double seconds;      // of the file made; 0: the synthesis fails
    std::string why;     // part of the reason when it fails
  };
  const std::vector<Row> rows = {
      {"a WAV at 16 kHz", "wav", [&](const std::string&) { return Ok(WavOf(tone16k, 16000)); }, 1.0, ""},
      {"a WAV in chunks", "wav", [&](const std::string&) { return Chunked(WavOf(tone16k, 16000)); }, 1.0, ""},
      {"raw A-law at 8 kHz", "alaw", [&](const std::string&) { return Ok(alaw, "application/octet-stream"); }, 1.0, ""},
      {"a server error", "wav", [](const std::string&) { return std::string("HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n"); }, 0, "500"},
      {"a server that says nothing", "wav", [](const std::string&) { return std::string(); }, 0, "超时"},
      {"a body that is not audio", "wav", [](const std::string&) { return Ok("hello"); }, 0, "WAV"},
      {"a response cut short", "wav", [](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 9999\r\n\r\nRIFF"); }, 0, "不完整"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SpeechServer server(row.answer);
    // Rewritten for each row because each server has its own port, so the engine must read the
    // settings again at every call. The one-second timeout keeps the silent row short.
    home.Write("CTI.ini", "[语音合成]\n合成地址=http://127.0.0.1:" + std::to_string(server.port()) +
                              "/speak\n音频格式=" + row.format + "\n采样率=8000\n超时秒=1\n");
    const std::string out = home.File("out.wav");
    // A file left by an earlier row would otherwise make a failing row look as if it had written
    // one.
    std::remove(out.c_str());
    char error[256] = {};
    const int32_t spoken = speak("您好", "zh-1", 150, 90, out.c_str(), error, sizeof error);
    const std::string request = server.LastRequest();
    EXPECT_EQ(request.rfind("POST /speak?voice=zh-1&rate=150&volume=90 HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_EQ(request.substr(request.find("\r\n\r\n") + 4), "您好") << "the text goes as UTF-8";
    if (row.seconds == 0) {
      EXPECT_EQ(spoken, 0);
      EXPECT_NE(std::string(error).find(row.why), std::string::npos) << error;
      EXPECT_FALSE(std::ifstream(out).good()) << "no file";
      continue;
    }
    ASSERT_EQ(spoken, 1) << error;
    const Wav w = ReadWav(out);
    EXPECT_EQ(w.rate, 8000);
    // The tolerance is 80 samples, room for rounding in the resampling.
    EXPECT_NEAR(double(w.samples.size()) / 8000.0, row.seconds, 0.01);
    if (row.format == "wav") {
      // Samples merely relabelled from 16 kHz to 8 kHz would sound at 500 Hz and fail here.
      EXPECT_GT(ToneShare(w.samples, 1000), 0.8) << "the tone, brought to 8 kHz";
    }
  }
  // Nobody listening, and an address that is not plain HTTP.
  char error[256] = {};
  // Only the address is set here, so the engine has to manage without the other keys.
  home.Write("CTI.ini", "[语音合成]\n合成地址=http://127.0.0.1:" + std::to_string(xvc::test::FreeTcpPort()) + "/\n");
  EXPECT_EQ(speak("您好", "", 0, 100, home.File("x.wav").c_str(), error, sizeof error), 0);
  EXPECT_NE(std::string(error).find("连不上"), std::string::npos) << error;
  home.Write("CTI.ini", "[语音合成]\n合成地址=https://tts.example/\n");
  EXPECT_EQ(speak("您好", "", 0, 100, home.File("x.wav").c_str(), error, sizeof error), 0);
  EXPECT_NE(std::string(error).find("http://"), std::string::npos) << error;
}

}  // namespace
