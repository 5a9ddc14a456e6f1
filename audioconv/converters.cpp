/*
 * Converts voice files block by block through small fixed buffers, so memory use does not grow
 * with file size except where the rate converter gathers its windows. A file conversion opens its
 * source, makes the checks that can refuse it, and only then creates the destination, because
 * creating truncates whatever was there. The block loops return nothing: they stop on a failed
 * read or write, the two file objects remember the failure, and Finish turns it into the status.
 * Byte-to-byte forms go through a 256-entry table, while ADPCM needs one coder kept for the whole
 * stream.
 */
#include "audioconv/converters.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <vector>

#include "audioconv/adpcm.h"
#include "audioconv/alaw.h"
#include "audioconv/pumice.h"
#include "audioconv/rate_convert.h"

namespace xvc::audioconv {

namespace {

// Block sizes of the streams: a ".vox" block and the ADPCM block it packs into (two samples
// per byte), and the blocks the WAV converters move.
constexpr size_t kVoxBlock = 320;
constexpr size_t kAdpcmBlock = kVoxBlock / 2;
constexpr size_t kExpandBlock = 1000;
constexpr size_t kCopyBlock = 1024;
// Must stay even: a block holds whole 16-bit samples, and half this size is the output buffer.
constexpr size_t kWideBlock = 2000;

// A ".vox" byte of magnitude 0: what a partial block is completed with.
constexpr uint8_t kSilence = 0x55;

// Swaps in place, so on a big-endian machine the samples are file bytes afterwards and no longer
// usable as numbers.
void StoreLittleEndian(int16_t* samples, size_t count) {
  if constexpr (std::endian::native == std::endian::big) {
    for (size_t i = 0; i < count; ++i) {
      const auto u = uint16_t(samples[i]);
      // The cast drops the bits above 16: 0x1234 gives 0x123412, stored as 0x3412.
      samples[i] = int16_t(uint16_t(u << 8 | u >> 8));
    }
  }
}

// Built from single bytes, so neither alignment nor the machine's byte order matters. Bytes 00 80
// give 0x8000, which is -32768.
int16_t LoadLittleEndian(const uint8_t* at) { return int16_t(at[0] | at[1] << 8); }

// The 8-bit WAV byte of each ".vox" byte: the 16-bit sample / 256 (toward zero) + 128.
std::array<uint8_t, 256> UnsignedBytes(const LawTables& law) {
  std::array<uint8_t, 256> bytes{};
  // The 16-bit range lands exactly in 0 to 255: -32768 gives 0, -300 gives 127 and 32767 gives
  // 255.
  for (int b = 0; b < 256; ++b) bytes[size_t(b)] = uint8_t(law.expand16[size_t(b)] / 256 + 128);
  return bytes;
}

// The ".vox" byte of each 8-bit WAV byte, through the 16-bit sample (b - 128) * 256.
std::array<uint8_t, 256> VoxOfUnsigned(const LawTables& law) {
  std::array<uint8_t, 256> bytes{};
  // The product stays within 16 bits: 0 gives -32768 and 255 gives 32512.
  for (int b = 0; b < 256; ++b) bytes[size_t(b)] = Compress16(law, int16_t((b - 128) * 256));
  return bytes;
}

void CopyBytes(SourceFile& in, uint64_t count, DestinationFile& out) {
  uint8_t block[kCopyBlock];
  for (uint64_t left = count; left > 0 && out.ok();) {
    // The minimum is taken in 64 bits, so a large count is not cut down before it is compared.
    const size_t n = size_t(std::min<uint64_t>(kCopyBlock, left));
    if (!in.ReadAll(block, n)) return;
    out.Write(block, n);
    left -= n;
  }
}

void MapBytes(SourceFile& in, uint64_t count, const std::array<uint8_t, 256>& map,
              DestinationFile& out) {
  uint8_t block[kCopyBlock];
  for (uint64_t left = count; left > 0 && out.ok();) {
    const size_t n = size_t(std::min<uint64_t>(kCopyBlock, left));
    if (!in.ReadAll(block, n)) return;
    // Mapping in place is enough because one byte in gives one byte out, and the table has an
    // entry for whatever value a byte can hold.
    for (size_t i = 0; i < n; ++i) block[i] = map[block[i]];
    out.Write(block, n);
    left -= n;
  }
}

void ExpandBytes(SourceFile& in, uint64_t count, DestinationFile& out) {
  uint8_t block[kExpandBlock];
  int16_t samples[kExpandBlock];
  for (uint64_t left = count; left > 0 && out.ok();) {
    const size_t n = size_t(std::min<uint64_t>(kExpandBlock, left));
    if (!in.ReadAll(block, n)) return;
    VoxToLinear(block, samples, n);
    // Has to come between expansion, which yields numbers in the machine's order, and the write,
    // which takes raw bytes.
    StoreLittleEndian(samples, n);
    out.Write(samples, 2 * n);
    left -= n;
  }
}

// A trailing odd byte is half a sample and is left out.
void CompressWide(SourceFile& in, uint64_t count, DestinationFile& out) {
  const LawTables& law = Law();
  uint8_t block[kWideBlock];
  uint8_t vox[kWideBlock / 2];
  // Clearing the lowest bit turns 2001 into 2000. With an even block size, n is then even on every
  // pass.
  for (uint64_t left = count & ~uint64_t(1); left > 0 && out.ok();) {
    const size_t n = size_t(std::min<uint64_t>(kWideBlock, left));
    if (!in.ReadAll(block, n)) return;
    for (size_t i = 0; i < n / 2; ++i) vox[i] = Compress16(law, LoadLittleEndian(block + 2 * i));
    out.Write(vox, n / 2);
    left -= n;
  }
}

// The converter's output to the nearest integer (halves away from zero), ahead of the law.
int32_t Nearest(float value) { return int32_t(value + (value < 0 ? -0.5f : 0.5f)); }

// The samples of an ADPCM file in order, decoded as they are asked for.
class AdpcmSamples {
public:
  explicit AdpcmSamples(SourceFile& in) : m_in(in) {}

  // Fills exactly `count` samples, across as many refills as that takes. On false, part of the
  // buffer may already be filled.
  bool Read(float* samples, size_t count) {
    while (count > 0) {
      // Both sides start at 0, so the first call refills.
      if (m_next == m_decoded.size() && !Refill()) return false;
      const size_t n = std::min(count, m_decoded.size() - m_next);
      std::copy_n(m_decoded.data() + m_next, n, samples);
      m_next += n;
      samples += n;
      count -= n;
    }
    return true;
  }

private:
  bool Refill() {
    uint8_t packed[kCopyBlock];
    const size_t n = size_t(std::min<uint64_t>(kCopyBlock, m_in.Remaining()));
    // Running out of bytes also returns false, but without marking the source failed.
    if (n == 0 || !m_in.ReadAll(packed, n)) return false;
    m_decoded.resize(2 * n);
    for (size_t i = 0; i < n; ++i) {
      // The high four bits are the earlier sample, the order in which VoxToAdpcm packs them.
      m_decoded[2 * i] = m_coder.Decode(packed[i] >> 4);
      m_decoded[2 * i + 1] = m_coder.Decode(packed[i] & 0x0F);
    }
    m_next = 0;
    return true;
  }

  SourceFile& m_in;
  // Kept across refills, since each decoded sample builds on the state left by the codes before
  // it.
  OkiAdpcm m_coder;
  std::vector<float> m_decoded;
  size_t m_next = 0;
};

}  // namespace

void VoxToLinear(const uint8_t* vox, int16_t* samples, size_t count) {
  const LawTables& law = Law();
  for (size_t i = 0; i < count; ++i) samples[i] = law.expand16[vox[i]];
}

int32_t VoxToWav(const char* voxPath, const char* wavPath, WavForm form) {
  SourceFile in;
  if (!in.Open(voxPath)) return PUMICE_NO_SOURCE;
  // Also guards the 32-bit cast of the size below.
  if (!WavHeaderFits(form, in.size())) return PUMICE_UNSUPPORTED;
  DestinationFile out;
  if (!out.Create(wavPath, in)) return PUMICE_NO_DESTINATION;
  // The source size is known up front, so the header is final when written and needs no later
  // patching.
  const auto header = WrittenWavHeader(form, uint32_t(in.size()));
  out.Write(header.data(), header.size());
  switch (form) {
    case WavForm::kPcm16: ExpandBytes(in, in.size(), out); break;
    case WavForm::kAlaw: CopyBytes(in, in.size(), out); break;
    case WavForm::kPcm8: MapBytes(in, in.size(), UnsignedBytes(Law()), out); break;
  }
  return Finish(in, out);
}

// Opens a WAV file and reads its header: PUMICE_DONE with the file at its first sample, or
// the status that refuses it.
int32_t OpenWav(const char* wavPath, SourceFile& in, WavHeader& header) {
  if (!in.Open(wavPath)) return PUMICE_NO_SOURCE;
  header = ReadWavHeader(in);
  // Tested before the header's verdict, so a read error is reported as such whatever the check
  // says.
  if (in.failed()) return PUMICE_NO_SOURCE;
  switch (header.check) {
    case WavCheck::kReadable: return PUMICE_DONE;
    case WavCheck::kMalformed: return PUMICE_BAD_HEADER;
    case WavCheck::kUnsupported: return PUMICE_UNSUPPORTED;
  }
  return PUMICE_UNSUPPORTED;
}

// Shares OpenWav with WavToVox, so both judge a header by the same rules.
int32_t CheckWav(const char* wavPath) {
  SourceFile in;
  WavHeader header{};
  return OpenWav(wavPath, in, header);
}

int32_t WavToVox(const char* wavPath, const char* voxPath) {
  SourceFile in;
  WavHeader header{};
  if (const int32_t status = OpenWav(wavPath, in, header); status != PUMICE_DONE) return status;
  DestinationFile out;
  if (!out.Create(voxPath, in)) return PUMICE_NO_DESTINATION;
  const WavData& data = header.data;
  // Reading starts at the first sample, where OpenWav left the file, and data.bytes keeps later
  // chunks out.
  switch (data.samples) {
    case WavSamples::kAlaw: CopyBytes(in, data.bytes, out); break;
    case WavSamples::kPcm8: MapBytes(in, data.bytes, VoxOfUnsigned(Law()), out); break;
    case WavSamples::kPcm16: CompressWide(in, data.bytes, out); break;
  }
  return Finish(in, out);
}

int32_t VoxToAdpcm(const char* voxPath, const char* adpcmPath) {
  SourceFile in;
  if (!in.Open(voxPath)) return PUMICE_NO_SOURCE;
  DestinationFile out;
  if (!out.Create(adpcmPath, in)) return PUMICE_NO_DESTINATION;
  const LawTables& law = Law();
  OkiAdpcm coder;
  uint8_t vox[kVoxBlock];
  uint8_t packed[kAdpcmBlock];
  for (uint64_t left = in.size(); left > 0 && out.ok();) {
    const size_t n = size_t(std::min<uint64_t>(kVoxBlock, left));
    if (!in.ReadAll(vox, n)) break;
    // Empty for a full block. A 500-byte source has 180 bytes in its second block, so 140 are
    // filled and 320 bytes come out in all.
    std::fill(vox + n, vox + kVoxBlock, kSilence);
    for (size_t i = 0; i < kAdpcmBlock; ++i) {
      // Two separate statements fix the order: Encode changes the coder's state, so the earlier
      // sample must go first.
      const uint8_t high = coder.Encode(law.expand12[vox[2 * i]]);
      const uint8_t low = coder.Encode(law.expand12[vox[2 * i + 1]]);
      packed[i] = uint8_t(high << 4 | low);
    }
    out.Write(packed, kAdpcmBlock);
    left -= n;
  }
  return Finish(in, out);
}

int32_t AdpcmToVox(const char* adpcmPath, const char* voxPath) {
  SourceFile in;
  if (!in.Open(adpcmPath)) return PUMICE_NO_SOURCE;
  DestinationFile out;
  if (!out.Create(voxPath, in)) return PUMICE_NO_DESTINATION;
  const LawTables& law = Law();
  OkiAdpcm coder;
  uint8_t packed[kAdpcmBlock];
  uint8_t vox[kVoxBlock];
  // Rounds up: 161 bytes make 2 blocks. An empty source makes 0, so the loop body and its division
  // by `blocks` are not reached.
  const uint64_t blocks = (in.size() + kAdpcmBlock - 1) / kAdpcmBlock;
  uint64_t left = in.size();
  for (uint64_t block = 0; block < blocks && out.ok(); ++block) {
    // Shows the share done before this block: four blocks print 0, 25, 50 and 75.
    std::printf("\r %d%%", int(block * 100 / blocks));
    const size_t n = size_t(std::min<uint64_t>(kAdpcmBlock, left));
    if (!in.ReadAll(packed, n)) break;
    for (size_t i = 0; i < n; ++i) {
      vox[2 * i] = Compress12(law, coder.Decode(packed[i] >> 4));
      vox[2 * i + 1] = Compress12(law, coder.Decode(packed[i] & 0x0F));
    }
    // The padding is written as ".vox" bytes directly and does not pass through the decoder.
    std::fill(vox + 2 * n, vox + kVoxBlock, kSilence);
    out.Write(vox, kVoxBlock);
    left -= n;
  }
  return Finish(in, out);
}

int32_t Adpcm6kToVox(const char* adpcmPath, const char* voxPath) {
  SourceFile in;
  if (!in.Open(adpcmPath)) return PUMICE_NO_SOURCE;
  RateConverter6kTo8k converter;
  if (!converter.ok()) return PUMICE_UNSUPPORTED;
  DestinationFile out;
  if (!out.Create(voxPath, in)) return PUMICE_NO_DESTINATION;

  const LawTables& law = Law();
  AdpcmSamples samples(in);
  std::vector<uint8_t> vox;
  // Two samples per byte at 6000 per second become 8000 per second: 2n * 8000 / 6000.
  const bool converted = converter.Convert(
      2 * in.size(), [&](float* to, size_t count) { return samples.Read(to, count); },
      [&](const float* from, size_t count) {
        vox.resize(count);
        for (size_t i = 0; i < count; ++i) vox[i] = Compress12(law, Nearest(from[i]));
        out.Write(vox.data(), count);
        return out.ok();
      });
  // Convert returns false for a failed read, a failed write or a failure of its own. The first two
  // are left to Finish; here the uncommitted destination is removed by its destructor.
  if (!converted && !in.failed() && out.ok()) return PUMICE_UNSUPPORTED;
  return Finish(in, out);
}

}  // namespace xvc::audioconv
