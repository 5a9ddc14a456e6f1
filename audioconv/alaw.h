#pragma once
// The companding law of ".vox" bytes: the A-law compression function with A = 87.6 applied
// to the value itself (no segment approximation). Bit 7 of a byte is the sign (1 negative);
// the byte exclusive-or 0x55, bits 0-6, is the magnitude code m = floor(127 * y).
//
// Two sample domains meet the law: 16-bit PCM (WAV files; compress |s| / 32767, expand to
// floor(32767 * x)) and the 12-bit domain of the ADPCM coder (compress |s| / 2048, expand to
// floor(2047 * x)). Both directions truncate, so a code expanded and compressed again comes
// back one lower for every magnitude but 0 and 127: the values are what the law says, and
// tables hold exactly those values.
#include <array>
#include <cstddef>
#include <cstdint>

namespace xvc::audioconv {

constexpr double kLawA = 87.6;
constexpr int kMaxMagnitude = 127;
constexpr int kMax12 = 2047;  // the ADPCM coder's sample range is -2047..2047

struct LawTables {
  std::array<int16_t, 256> expand16;       // by byte
  std::array<int16_t, 256> expand12;       // by byte
  std::array<uint8_t, 65536> compress16;   // by the sample's 16 bits (uint16_t(s))
  std::array<uint8_t, 2 * kMax12 + 1> compress12;  // by s + 2047
};

// Built once, on first use, from the law itself.
const LawTables& Law();

inline uint8_t Compress16(const LawTables& law, int16_t s) { return law.compress16[uint16_t(s)]; }
// Samples outside the 12-bit range take the nearest end of it: a code above 127 would run
// into the sign bit.
inline uint8_t Compress12(const LawTables& law, int32_t s) {
  s = s < -kMax12 ? -kMax12 : (s > kMax12 ? kMax12 : s);
  return law.compress12[std::size_t(s + kMax12)];
}

// The law for one magnitude: x in 0..1 (values above 1 are taken as 1) to the code m, and m
// back to x. Exposed for the table builder and for checks; conversions use the tables.
int CompressMagnitude(double x);
double ExpandMagnitude(int m);

}  // namespace xvc::audioconv
