#pragma once
// What the speech engines share: 16-bit mono audio brought to 8000 Hz and written as the WAV
// file the engine contract asks for, through a temporary file so that no half-written file
// ever stands under the final name.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/private_files.h"

namespace speech {

// Resamples to 8000 Hz: a windowed-sinc low-pass below the new Nyquist frequency, then linear
// interpolation. Enough for speech on a telephone line.
inline std::vector<int16_t> To8k(const std::vector<int16_t>& in, int rate) {
  if (rate == 8000 || in.empty() || rate <= 0) return in;
  std::vector<float> filtered(in.begin(), in.end());
  if (rate > 8000) {
    constexpr int kTaps = 31;
    const double cutoff = 3600.0 / rate;
    double taps[kTaps];
    double sum = 0;
    for (int k = 0; k < kTaps; ++k) {
      const double m = k - (kTaps - 1) / 2.0;
      const double sinc = m == 0 ? 2 * cutoff : std::sin(2 * M_PI * cutoff * m) / (M_PI * m);
      const double window = 0.54 - 0.46 * std::cos(2 * M_PI * k / (kTaps - 1));
      taps[k] = sinc * window;
      sum += taps[k];
    }
    for (double& t : taps) t /= sum;
    for (size_t i = 0; i < in.size(); ++i) {
      double acc = 0;
      for (int k = 0; k < kTaps; ++k) {
        const long j = long(i) + k - (kTaps - 1) / 2;
        if (j >= 0 && size_t(j) < in.size()) acc += taps[k] * in[size_t(j)];
      }
      filtered[i] = float(acc);
    }
  }
  const size_t n = size_t(double(in.size()) * 8000.0 / rate);
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; ++i) {
    const double at = double(i) * rate / 8000.0;
    const size_t j = size_t(at);
    const double f = at - double(j);
    const double a = filtered[std::min(j, filtered.size() - 1)];
    const double b = filtered[std::min(j + 1, filtered.size() - 1)];
    out[i] = int16_t(std::lround(std::clamp(a + (b - a) * f, -32768.0, 32767.0)));
  }
  return out;
}

inline void PutLe(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += char((value >> (8 * i)) & 0xFF);
}

// Writes 8000 Hz mono 16-bit samples to `path`; false with a reason when it cannot.
inline bool WriteWav8k(const std::string& path, const std::vector<int16_t>& samples, std::string* why) {
  std::string data;
  data.reserve(44 + samples.size() * 2);
  data += "RIFF";
  PutLe(data, uint32_t(36 + samples.size() * 2), 4);
  data += "WAVEfmt ";
  PutLe(data, 16, 4);
  PutLe(data, 1, 2);      // PCM
  PutLe(data, 1, 2);      // mono
  PutLe(data, 8000, 4);
  PutLe(data, 16000, 4);  // bytes a second
  PutLe(data, 2, 2);      // block align
  PutLe(data, 16, 2);     // bits
  data += "data";
  PutLe(data, uint32_t(samples.size() * 2), 4);
  for (int16_t s : samples) PutLe(data, uint16_t(s), 2);
  const std::string temporary = path + ".part";
  // A spoken text may name a caller: the file is as private as a recording.
  std::FILE* f = xvc::CreatePrivateFile(temporary);
  if (!f) {
    *why = "无法写入 " + temporary;
    return false;
  }
  const bool written = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed || std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    *why = "无法写入 " + path;
    return false;
  }
  return true;
}

inline int32_t Fail(char* error, int32_t size, const std::string& why) {
  if (error && size > 0) {
    const size_t n = std::min(why.size(), size_t(size) - 1);
    std::copy_n(why.data(), n, error);
    error[n] = '\0';
  }
  return 0;
}

}  // namespace speech
