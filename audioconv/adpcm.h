#pragma once
// The OKI 4-bit ADPCM coder on 12-bit samples. A code is a sign bit (8) and three
// magnitude bits (4, 2, 1) in units of the current step; the decoder's prediction and step
// index are the whole state, and the encoder keeps an exact copy of them by decoding each
// code it emits, so both sides stay in step without side information.
#include <algorithm>
#include <array>
#include <cstdint>

namespace xvc::audioconv {

inline constexpr std::array<int16_t, 49> kOkiSteps = {
    16,  17,  19,  21,  23,  25,  28,  31,  34,  37,  41,  45,   50,   55,   60,   66,   73,
    80,  88,  97,  107, 118, 130, 143, 157, 173, 190, 209, 230,  253,  279,  307,  337,  371,
    408, 449, 494, 544, 598, 658, 724, 796, 876, 963, 1060, 1166, 1282, 1411, 1552};

inline constexpr std::array<int8_t, 8> kOkiIndexShift = {-1, -1, -1, -1, 2, 4, 6, 8};

// Per step index and magnitude code (the low three bits): the decoded delta, the least
// difference the encoder needs for that code, and the next index. Built from the step table
// by the rules of the coder, so that a code costs two table reads instead of a chain of
// tests. The encoder's bits, set from the top while the difference still reaches the step,
// half step and quarter step, pick the largest code whose threshold the difference reaches;
// thresholds rise with the code, so that code is the count of thresholds reached.
struct OkiCodeTables {
  std::array<std::array<int16_t, 8>, 49> delta{};
  std::array<std::array<int16_t, 8>, 49> threshold{};
  std::array<std::array<uint8_t, 8>, 49> next{};
};

constexpr OkiCodeTables MakeOkiCodeTables() {
  OkiCodeTables t;
  for (int i = 0; i < 49; ++i) {
    const int step = kOkiSteps[size_t(i)];
    for (int m = 0; m < 8; ++m) {
      t.delta[size_t(i)][size_t(m)] = int16_t((step >> 3) + (m & 4 ? step : 0) + (m & 2 ? step >> 1 : 0) +
                                              (m & 1 ? step >> 2 : 0));
      t.threshold[size_t(i)][size_t(m)] =
          int16_t((m & 4 ? step : 0) + (m & 2 ? step / 2 : 0) + (m & 1 ? step / 4 : 0));
      const int next = i + kOkiIndexShift[size_t(m)];
      t.next[size_t(i)][size_t(m)] = uint8_t(next < 0 ? 0 : (next > 48 ? 48 : next));
    }
  }
  return t;
}

inline constexpr OkiCodeTables kOkiCodes = MakeOkiCodeTables();

class OkiAdpcm {
public:
  // Every file starts from prediction 0 and step index 0.
  void Reset() {
    m_predicted = 0;
    m_index = 0;
  }

  int16_t Decode(uint8_t code) {
    const size_t m = code & 7;
    int delta = kOkiCodes.delta[size_t(m_index)][m];
    // The sign bit is as good as random: negate without a branch.
    const int negative = -((code >> 3) & 1);
    delta = (delta ^ negative) - negative;
    m_predicted = std::clamp(m_predicted + delta, -kLimit, kLimit);
    m_index = kOkiCodes.next[size_t(m_index)][m];
    return int16_t(m_predicted);
  }

  uint8_t Encode(int sample) {
    const int diff = sample - m_predicted;
    const int sign = diff < 0 ? 8 : 0;
    const int d = diff < 0 ? -diff : diff;
    const auto& t = kOkiCodes.threshold[size_t(m_index)];
    const int m = (d >= t[1]) + (d >= t[2]) + (d >= t[3]) + (d >= t[4]) + (d >= t[5]) + (d >= t[6]) +
                  (d >= t[7]);
    const auto code = uint8_t(sign | m);
    Decode(code);
    return code;
  }

  int predicted() const { return m_predicted; }
  int index() const { return m_index; }

private:
  static constexpr int kLimit = 2047;

  int m_predicted = 0;
  int m_index = 0;
};

}  // namespace xvc::audioconv
