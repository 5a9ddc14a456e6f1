// Herald: the speech engine that hands the text to a server of the user's choosing. It POSTs
// the text (UTF-8, text/plain) to 合成地址 in section [语音合成] of CTI.ini, with the voice,
// rate and volume as query parameters, and takes the audio the server sends back: a WAV file,
// or raw samples in the format 音频格式 names (alaw, ulaw, pcm16: little-endian 16-bit) at
// 采样率 Hz. A server that does not answer within 超时秒 seconds has failed. Plain HTTP only:
// a speech server sits next to the host, not across the internet.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "core/speech_engine.h"
#include "drivers/sip/rtp_packet.h"
#include "engines/wav_out.h"
#include "platform/app_dir.h"
#include "platform/profile.h"

#define HERALD_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The defaults stand for whatever parts the address leaves out; ParseUrl overwrites only what it
// finds.
struct Url {
  std::string host, port = "80", path = "/";
};

bool ParseUrl(const std::string& text, Url* url) {
  constexpr std::string_view kScheme = "http://";
  if (text.rfind(kScheme, 0) != 0) return false;
  const std::string rest = text.substr(kScheme.size());
  const size_t slash = rest.find('/');
  std::string hostPort = rest.substr(0, slash);
  if (slash != std::string::npos) url->path = rest.substr(slash);
  if (!hostPort.empty() && hostPort[0] == '[') {
    const size_t close = hostPort.find(']');
    if (close == std::string::npos) return false;
    url->host = hostPort.substr(1, close - 1);
    if (close + 1 < hostPort.size() && hostPort[close + 1] == ':') url->port = hostPort.substr(close + 2);
  } else {
    const size_t colon = hostPort.rfind(':');
    url->host = hostPort.substr(0, colon);
    if (colon != std::string::npos) url->port = hostPort.substr(colon + 1);
  }
  return !url->host.empty() && !url->port.empty();
}

// Works on bytes, so each byte of a UTF-8 character is escaped by itself: 中 becomes %E4%B8%AD. The
// unsigned type matters, since isalnum must not be given a negative value and the shift indexes
// `hex`.
std::string Escape(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as "wait forever"; 0 makes it look once
// and return.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? int(left) : 0;
}

// One exchange with the server: the whole response, or a reason.
bool Exchange(const Url& url, const std::string& request, int timeoutSeconds, std::string* response, std::string* why) {
  // One deadline is shared by connecting, sending and receiving, so a server that trickles out its
  // bytes does not gain time with each one.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(url.host.c_str(), url.port.c_str(), &hints, &found) != 0 || !found) {
    *why = "找不到合成服务器 " + url.host;
    return false;
  }
  int fd = -1;
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    // On a non-blocking socket EINPROGRESS is the normal answer and means the connection is still
    // being made.
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
      close(fd);
      fd = -1;
      continue;
    }
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    // A refused connection also wakes poll, so only SO_ERROR tells whether the connection was
    // made. On failure fd goes back to -1, which lets the loop try the next address.
    if (poll(&p, 1, RemainingMs(deadline)) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
        error != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) {
    *why = "连不上合成服务器 " + url.host + ":" + url.port;
    return false;
  }
  size_t sent = 0;
  while (sent < request.size()) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, RemainingMs(deadline)) != 1) break;
    // send may take only part of the request, so `sent` moves on by what it took. MSG_NOSIGNAL
    // turns a connection closed by the server into an error return instead of a SIGPIPE that could
    // end the host process.
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += size_t(n);
  }
  bool complete = false;
  if (sent == request.size()) {
    char buffer[16384];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, RemainingMs(deadline)) != 1) break;
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n < 0) break;
      // The server closing the connection marks the end of the response, which is why the request
      // carries Connection: close. Whether the body is whole is checked later, in ReadResponse.
      if (n == 0) {
        complete = true;
        break;
      }
      response->append(buffer, size_t(n));
      if (response->size() > (64u << 20)) break;  // no speech is that long
    }
  }
  close(fd);
  if (!complete) *why = sent == request.size() ? "合成服务器超时 (" + std::to_string(timeoutSeconds) + " 秒)" : "无法发送给合成服务器";
  return complete;
}

// The body of an HTTP/1.x response with its status; chunked bodies are joined.
bool ReadResponse(const std::string& response, std::string* body, std::string* why) {
  const size_t end = response.find("\r\n\r\n");
  if (response.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) {
    *why = "合成服务器的回答不是 HTTP";
    return false;
  }
  // In "HTTP/1.1 200 OK" the number starts after the first space. If there is no space, npos + 1
  // wraps to 0 and atoi reads "HTTP" as 0, which is refused. Redirects are refused too, not
  // followed.
  const int status = std::atoi(response.c_str() + response.find(' ') + 1);
  if (status != 200) {
    *why = "合成服务器回答 " + std::to_string(status);
    return false;
  }
  std::string headers = response.substr(0, end);
  for (char& c : headers) c = char(std::tolower(static_cast<unsigned char>(c)));
  std::string raw = response.substr(end + 4);
  // Without chunking, Content-Length decides: a shorter body is an error and surplus bytes are cut
  // off. With neither header, the body is everything up to the close. The 15 below is the length
  // of "content-length:".
  if (headers.find("transfer-encoding: chunked") == std::string::npos) {
    const size_t at = headers.find("content-length:");
    if (at != std::string::npos) {
      const size_t length = size_t(std::strtoull(headers.c_str() + at + 15, nullptr, 10));
      if (raw.size() < length) {
        *why = "合成服务器的回答不完整";
        return false;
      }
      raw.resize(length);
    }
    *body = std::move(raw);
    return true;
  }
  // Each chunk is a hex size line, the data and a line break. For "5\r\nhello\r\n0\r\n\r\n", the
  // data starts at 3 and `at` moves to 10, where size 0 ends the body. Running out of data before
  // that zero chunk is an error. Chunks are appended, so the caller passes an empty `body`.
  size_t at = 0;
  for (;;) {
    const size_t line = raw.find("\r\n", at);
    if (line == std::string::npos) break;
    const size_t size = size_t(std::strtoull(raw.c_str() + at, nullptr, 16));
    if (size == 0) return true;
    if (line + 2 + size > raw.size()) break;
    body->append(raw, line + 2, size);
    at = line + 2 + size + 2;
  }
  *why = "合成服务器的回答不完整";
  return false;
}

// Reads little-endian, starting from the highest byte: 40 1F 00 00 gives 8000. The caller must
// make sure that `bytes` bytes exist at `at`.
uint32_t Le(const std::string& s, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | uint8_t(s[at + size_t(i)]);
  return v;
}

// Samples of a WAV body: PCM 16-bit or 8-bit, A-law or mu-law, mono or the first channel.
bool FromWav(const std::string& wav, std::vector<int16_t>* samples, int* rate, std::string* why) {
  if (wav.size() < 12 || wav.compare(0, 4, "RIFF") != 0 || wav.compare(8, 4, "WAVE") != 0) {
    *why = "不是 WAV 文件";
    return false;
  }
  // Filled by the fmt chunk, which has to come before data: while `channels` is 0 a data chunk is
  // passed over like an unknown one.
  int format = 0, channels = 0, bits = 0;
  for (size_t at = 12; at + 8 <= wav.size();) {
    const std::string id = wav.substr(at, 4);
    const size_t size = Le(wav, at + 4, 4);
    const size_t body = at + 8;
    // The loop condition keeps `body` within the file, so this subtraction cannot wrap.
    if (size > wav.size() - body) break;
    if (id == "fmt " && size >= 16) {
      format = int(Le(wav, body, 2));
      channels = int(Le(wav, body + 2, 2));
      *rate = int(Le(wav, body + 4, 4));
      bits = int(Le(wav, body + 14, 2));
    } else if (id == "data" && channels > 0) {
      // The distance from one sample of the first channel to its next: 4 bytes for 16-bit stereo.
      // Fewer than 8 stated bits count as 8, so the step is at least one byte.
      const size_t step = size_t(channels) * size_t(std::max(bits, 8) / 8);
      // An incomplete last step is dropped. 8-bit PCM is unsigned with silence at 128, so 128
      // becomes 0 and 255 becomes 32512. An unsupported format stops at once and leaves `samples`
      // empty, which is reported below.
      for (size_t i = body; i + step <= body + size; i += step) {
        if (format == 1 && bits == 16) samples->push_back(int16_t(Le(wav, i, 2)));
        else if (format == 1 && bits == 8) samples->push_back(int16_t((int(uint8_t(wav[i])) - 128) << 8));
        else if (format == 6) samples->push_back(trellis::AlawToLinear(uint8_t(wav[i])));
        else if (format == 7) samples->push_back(trellis::UlawToLinear(uint8_t(wav[i])));
        else break;
      }
      if (samples->empty()) *why = "WAV 的格式不能播放";
      return !samples->empty() && *rate > 0;
    }
    // RIFF chunks start at even offsets: one of 5 bytes is followed by a padding byte that its
    // size does not count.
    at = body + size + (size & 1);
  }
  *why = "WAV 没有声音数据";
  return false;
}

}  // namespace

HERALD_EXPORT int32_t SpeechSynthesize(const char* text, const char* voice, int32_t rate, int32_t volume,
                                       const char* wavPath, char* error, int32_t errorSize) {
  // Everything runs inside the try, so that no C++ exception crosses the extern "C" boundary into
  // the caller.
  try {
    if (!text || !wavPath) return speech::Fail(error, errorSize, "没有文本或文件");
    const std::string ini = xvc::ApplicationDirectory() + "CTI.ini";
    const std::string address = xvc::ReadProfileString(ini, speech::kSection, "合成地址", "");
    const std::string format = xvc::ReadProfileString(ini, speech::kSection, "音频格式", "wav");
    const int sampleRate = xvc::ReadProfileInt(ini, speech::kSection, "采样率", 8000);
    // At least one second, since zero or less would put the deadline in the past before connecting
    // starts.
    const int timeout = std::max(1, xvc::ReadProfileInt(ini, speech::kSection, "超时秒", 10));
    Url url;
    if (!ParseUrl(address, &url)) return speech::Fail(error, errorSize, "合成地址 不是 http:// 地址: " + address);
    // An address may carry its own query: "/say?lang=zh" is continued with "&voice=", a plain
    // "/say" with "?voice=". A null voice is sent as an empty value, and rate and volume go out
    // unchanged.
    const std::string target = url.path + (url.path.find('?') == std::string::npos ? "?" : "&") +
                               "voice=" + Escape(voice ? voice : "") + "&rate=" + std::to_string(rate) +
                               "&volume=" + std::to_string(volume);
    const std::string body = text;
    // Content-Length counts bytes, not characters: 你好 is 6.
    const std::string request = "POST " + target + " HTTP/1.1\r\nHost: " + url.host + ":" + url.port +
                                "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    std::string response, audio, why;
    if (!Exchange(url, request, timeout, &response, &why) || !ReadResponse(response, &audio, &why))
      return speech::Fail(error, errorSize, why);
    std::vector<int16_t> samples;
    int audioRate = sampleRate;
    // A body that starts with RIFF is read as WAV whatever format is configured, and its own rate
    // then replaces the configured one. With "wav" configured, a body of another kind is refused
    // by FromWav.
    if (audio.compare(0, 4, "RIFF") == 0 || format == "wav") {
      if (!FromWav(audio, &samples, &audioRate, &why)) return speech::Fail(error, errorSize, why);
    } else if (format == "alaw" || format == "ulaw") {
      for (unsigned char c : audio) samples.push_back(format == "alaw" ? trellis::AlawToLinear(c) : trellis::UlawToLinear(c));
    } else if (format == "pcm16") {
      // Two bytes make one sample, and the cast restores the sign: FF FF is -1. An odd last byte
      // is dropped.
      for (size_t i = 0; i + 1 < audio.size(); i += 2) samples.push_back(int16_t(Le(audio, i, 2)));
    } else {
      return speech::Fail(error, errorSize, "音频格式 应为 wav, alaw, ulaw 或 pcm16: " + format);
    }
    if (samples.empty()) return speech::Fail(error, errorSize, "合成服务器没有送来声音");
    if (!speech::WriteWav8k(wavPath, speech::To8k(samples, audioRate), &why)) return speech::Fail(error, errorSize, why);
    return 1;
  } catch (...) {
    return speech::Fail(error, errorSize, "合成失败");
  }
}
