#pragma once
// What the Pumice tests share: the companding law written out plainly as the reference the
// tables are held to, WAV files built chunk by chunk, test signals, and sox run as a child.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace xvc::test {

// ---- the law, straight from its definition (A = 87.6, k = 1 + ln A) ----

inline int LawCode(double x) {
  const double A = 87.6, k = 1 + std::log(A);
  const double y = x <= 1 / A ? A * x / k : (1 + std::log(A * x)) / k;
  return int(127 * y);
}

inline double LawValue(int m) {
  const double A = 87.6, k = 1 + std::log(A);
  const double y = m / 127.0;
  return y <= 1 / k ? y * k / A : std::exp(y * k - 1) / A;
}

// A ".vox" byte: sign in bit 7 (1 negative), magnitude code in bits 0-6 after xor 0x55.
inline uint8_t ReferenceByte(int sample, double divisor) {
  const int m = std::min(LawCode(std::abs(sample) / divisor), 127);
  return uint8_t((m ^ 0x55) | (sample < 0 ? 0x80 : 0));
}
inline uint8_t ReferenceCompress16(int sample) { return ReferenceByte(sample, 32767); }
inline uint8_t ReferenceCompress12(int sample) { return ReferenceByte(sample, 2048); }

inline int ReferenceExpand(uint8_t byte, double scale) {
  const int value = int(scale * LawValue((byte ^ 0x55) & 0x7F));
  return (byte & 0x80) ? -value : value;
}
inline int ReferenceExpand16(uint8_t byte) { return ReferenceExpand(byte, 32767); }
inline int ReferenceExpand12(uint8_t byte) { return ReferenceExpand(byte, 2047); }

// ---- the OKI coder, straight from its definition ----

struct ReferenceOki {
  int p = 0, i = 0;
  static constexpr int kSteps[49] = {16,  17,  19,  21,  23,  25,  28,  31,  34,  37,  41,  45,  50,
                                     55,  60,  66,  73,  80,  88,  97,  107, 118, 130, 143, 157, 173,
                                     190, 209, 230, 253, 279, 307, 337, 371, 408, 449, 494, 544, 598,
                                     658, 724, 796, 876, 963, 1060, 1166, 1282, 1411, 1552};
  static constexpr int kShift[8] = {-1, -1, -1, -1, 2, 4, 6, 8};

  int Decode(int c) {
    const int q = kSteps[i];
    int delta = q >> 3;
    if (c & 4) delta += q;
    if (c & 2) delta += q >> 1;
    if (c & 1) delta += q >> 2;
    if (c & 8) delta = -delta;
    p = std::max(-2047, std::min(2047, p + delta));
    i = std::max(0, std::min(48, i + kShift[c & 7]));
    return p;
  }
  int Encode(int s) {
    int d = s - p, code = 0;
    if (d < 0) code = 8, d = -d;
    const int q = kSteps[i];
    if (d >= q) code |= 4, d -= q;
    if (d >= q / 2) code |= 2, d -= q / 2;
    if (d >= q / 4) code |= 1;
    Decode(code);
    return code;
  }
};

// ---- bytes ----

inline std::string Le16(int value) {
  return {char(value & 0xFF), char((value >> 8) & 0xFF)};
}
inline std::string Le32(uint32_t value) { return Le16(int(value & 0xFFFF)) + Le16(int(value >> 16)); }

inline std::string Chunk(const std::string& id, const std::string& body) {
  std::string chunk = id + Le32(uint32_t(body.size())) + body;
  if (body.size() % 2 != 0) chunk += '\0';
  return chunk;
}

// The 16 bytes every format block starts with.
inline std::string FormatFields(int tag, int channels, uint32_t rate, uint32_t bytesPerSecond,
                                int align, int bits) {
  return Le16(tag) + Le16(channels) + Le32(rate) + Le32(bytesPerSecond) + Le16(align) + Le16(bits);
}

inline std::string Riff(const std::string& chunks) { return "RIFF" + Le32(uint32_t(4 + chunks.size())) + "WAVE" + chunks; }

// The canonical 44-byte layout, as the sound-card recorder writes it.
inline std::string CanonicalWav(int tag, uint32_t rate, uint32_t bytesPerSecond, int align, int bits,
                                const std::string& data) {
  return Riff(Chunk("fmt ", FormatFields(tag, 1, rate, bytesPerSecond, align, bits)) + Chunk("data", data));
}

inline std::string Pcm16Bytes(const std::vector<int16_t>& samples) {
  std::string bytes;
  for (int16_t s : samples) bytes += Le16(s);
  return bytes;
}

inline std::vector<int16_t> Pcm16Samples(const std::string& bytes) {
  std::vector<int16_t> samples(bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = int16_t(uint8_t(bytes[2 * i]) | uint8_t(bytes[2 * i + 1]) << 8);
  return samples;
}

inline std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }
inline std::string Text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// ---- signals ----

// Two tones and a slow sweep, well inside full scale: something speech-like for the coders.
inline std::vector<int16_t> TestSignal(size_t count, double rate = 8000, double amplitude = 12000) {
  std::vector<int16_t> samples(count);
  const double pi = std::acos(-1.0);
  for (size_t i = 0; i < count; ++i) {
    const double t = double(i) / rate;
    const double sweep = 200 + 1200 * t / (double(count) / rate);
    const double v = 0.5 * std::sin(2 * pi * 440 * t) + 0.3 * std::sin(2 * pi * 1230 * t) +
                     0.2 * std::sin(2 * pi * sweep * t);
    samples[i] = int16_t(std::lround(amplitude * v));
  }
  return samples;
}

inline std::vector<int16_t> Tone(size_t count, double frequency, double rate, double amplitude) {
  std::vector<int16_t> samples(count);
  const double pi = std::acos(-1.0);
  for (size_t i = 0; i < count; ++i)
    samples[i] = int16_t(std::lround(amplitude * std::sin(2 * pi * frequency * double(i) / rate)));
  return samples;
}

// Signal to error ratio in dB over the samples from `from` on.
inline double SnrDb(const std::vector<int16_t>& reference, const std::vector<int16_t>& actual,
                    size_t from = 0) {
  double signal = 0, noise = 0;
  for (size_t i = from; i < reference.size() && i < actual.size(); ++i) {
    signal += double(reference[i]) * reference[i];
    const double e = double(reference[i]) - actual[i];
    noise += e * e;
  }
  return 10 * std::log10(signal / std::max(noise, 1e-9));
}

// ---- sox ----

// Runs sox with the arguments (no shell) and returns its exit status.
inline int RunSox(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  std::string program = SOX_PROGRAM;
  argv.push_back(program.data());
  std::vector<std::string> copies = arguments;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace xvc::test
