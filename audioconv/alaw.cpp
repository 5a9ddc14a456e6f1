/*
 * Computes the lookup tables that turn A-law bytes into 16-bit or 12-bit samples and back. The
 * first call of Law() has Build() run each sample and byte through the logarithmic formulas; later
 * calls return the same tables.
 */
#include "audioconv/alaw.h"

#include <cmath>
#include <cstdlib>

namespace xvc::audioconv {

namespace {

const double kK = 1.0 + std::log(kLawA);

// The XOR flips every second magnitude bit and leaves bit 7 to the sign, so magnitude 0 becomes
// 0x55, or 0xD5 when negative.
uint8_t ToByte(int magnitude, bool negative) {
  return uint8_t((magnitude ^ 0x55) | (negative ? 0x80 : 0x00));
}

int16_t FromByte(uint8_t byte, double scale) {
  const int magnitude = (byte ^ 0x55) & 0x7F;
  const auto value = int16_t(scale * ExpandMagnitude(magnitude));
  return (byte & 0x80) != 0 ? int16_t(-value) : value;
}

LawTables Build() {
  LawTables law{};
  for (int b = 0; b < 256; ++b) {
    law.expand16[b] = FromByte(uint8_t(b), 32767.0);
    law.expand12[b] = FromByte(uint8_t(b), double(kMax12));
  }
  for (int s = -32768; s <= 32767; ++s)
    law.compress16[uint16_t(s)] = ToByte(CompressMagnitude(std::abs(s) / 32767.0), s < 0);
  for (int s = -kMax12; s <= kMax12; ++s)
    law.compress12[size_t(s + kMax12)] = ToByte(CompressMagnitude(std::abs(s) / 2048.0), s < 0);
  return law;
}

}  // namespace

// Both branches give 1 / kK at x = 1 / kLawA, so the curve has no jump.
int CompressMagnitude(double x) {
  const double y = x <= 1.0 / kLawA ? kLawA * x / kK : (1.0 + std::log(kLawA * x)) / kK;
  const int m = int(kMaxMagnitude * y);
  // -32768 gives x a hair above 1; the code still has to fit in seven bits.
  return m > kMaxMagnitude ? kMaxMagnitude : m;
}

double ExpandMagnitude(int m) {
  const double y = double(m) / kMaxMagnitude;
  return y <= 1.0 / kK ? y * kK / kLawA : std::exp(y * kK - 1.0) / kLawA;
}

const LawTables& Law() {
  static const LawTables law = Build();
  return law;
}

}  // namespace xvc::audioconv
