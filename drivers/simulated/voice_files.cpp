#include "drivers/simulated/voice_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <vector>

#include "audioconv/pumice.h"
#include "platform/private_files.h"

namespace simexchange {
namespace {

uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

void PutLe16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}
void PutLe32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(uint8_t(v >> shift));
}
void PutTag(std::vector<uint8_t>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

// Saturates at the 32-bit maximum, about 49.7 days, where a plain cast would wrap to a short time.
uint32_t ClampMs(uint64_t ms) {
  return uint32_t(std::min<uint64_t>(ms, std::numeric_limits<uint32_t>::max()));
}

// Walks the chunks after "RIFF....WAVE" for the byte rate of "fmt " and the size of "data".
// nullopt when the file is not a RIFF/WAVE file at all.
std::optional<uint32_t> WavLengthMs(std::ifstream& in) {
  std::array<uint8_t, 12> riff{};
  if (!in.read(reinterpret_cast<char*>(riff.data()), riff.size())) return std::nullopt;
  if (std::memcmp(riff.data(), "RIFF", 4) != 0 || std::memcmp(riff.data() + 8, "WAVE", 4) != 0) {
    return std::nullopt;
  }
  std::optional<uint32_t> byteRate;
  std::optional<uint32_t> dataSize;
  std::array<uint8_t, 8> chunk{};
  // The two chunks may come in either order. A chunk that is cut short makes the next read fail,
  // which ends the loop with whatever was found.
  while (!(byteRate && dataSize) && in.read(reinterpret_cast<char*>(chunk.data()), chunk.size())) {
    const uint32_t size = Le32(chunk.data() + 4);
    if (std::memcmp(chunk.data(), "fmt ", 4) == 0 && size >= 16) {
      std::array<uint8_t, 16> fmt{};
      if (!in.read(reinterpret_cast<char*>(fmt.data()), fmt.size())) break;
      byteRate = Le32(fmt.data() + 8);
      // 16 bytes of the chunk are already read. A size of 18 skips 2 more; an odd size skips one
      // pad byte as well.
      in.seekg(std::streamoff(size - 16 + (size & 1)), std::ios::cur);
    } else if (std::memcmp(chunk.data(), "data", 4) == 0) {
      dataSize = size;
      in.seekg(std::streamoff(size) + (size & 1), std::ios::cur);
    } else {
      in.seekg(std::streamoff(size) + (size & 1), std::ios::cur);  // chunks are word-aligned
    }
  }
  if (!byteRate || !dataSize || *byteRate == 0) return 0;
  // Multiplied in 64 bits, since 32 would overflow above about 4.29 million data bytes. 80000
  // bytes at 8000 per second give 10000 ms.
  return ClampMs(uint64_t(*dataSize) * 1000 / *byteRate);
}

std::vector<uint8_t> WavHeader(uint32_t samples) {
  // The A-law form of the system's converters: fmt of 18 bytes, a fact chunk, then data.
  std::vector<uint8_t> h;
  h.reserve(kWavHeaderBytes);
  PutTag(h, "RIFF");
  // The RIFF size leaves out the tag and the size field themselves: 8000 samples give 8050.
  PutLe32(h, samples + kWavHeaderBytes - 8);
  PutTag(h, "WAVE");
  PutTag(h, "fmt ");
  PutLe32(h, 18);
  PutLe16(h, 6);     // A-law
  PutLe16(h, 1);     // one channel
  PutLe32(h, 8000);  // samples per second
  PutLe32(h, 8000);  // bytes per second
  PutLe16(h, 1);     // block alignment
  PutLe16(h, 8);     // bits per sample
  PutLe16(h, 0);     // no extra format bytes
  PutTag(h, "fact");
  PutLe32(h, 4);
  PutLe32(h, samples);
  PutTag(h, "data");
  PutLe32(h, samples);
  return h;
}

}  // namespace

PromptFacts ReadPrompt(const std::string& path) {
  // Every play of every trunk comes here on the scheduling thread: a missing file costs one
  // stat, a prompt one open (a WAV prompt one more, for the converters' check).
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  char magic[4] = {};
  if (in.read(magic, sizeof magic) && std::memcmp(magic, "RIFF", 4) == 0) {
    const int32_t status = CheckWave(path.c_str());
    if (status == PUMICE_BAD_HEADER || status == PUMICE_UNSUPPORTED) return {0, status};
  }
  in.clear();
  in.seekg(0);
  if (std::optional<uint32_t> wav = WavLengthMs(in)) return {*wav, 0};
  in.clear();
  in.seekg(0, std::ios::end);
  const std::streamoff bytes = in.tellg();
  return {bytes > 0 ? ClampMs(uint64_t(bytes) / kBytesPerMs) : 0, 0};
}

std::string RefusalText(int32_t refusal) {
  const char* why = refusal == PUMICE_BAD_HEADER ? "WAV header contradicts itself" : "WAV form not converted";
  return std::string(" not played: ") + why + " (" + std::to_string(refusal) + ")";
}

bool IsVoxPath(const std::string& path) {
  if (path.size() < 4) return false;
  std::string ext = path.substr(path.size() - 4);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return ext == ".vox";
}

bool WriteSilence(const std::string& path, uint32_t ms) {
  const uint64_t samples = uint64_t(ms) * kBytesPerMs;
  // The exchange's recordings stand where a real card's would, and are made as privately.
  std::FILE* out = xvc::CreatePrivateFile(path);
  if (out == nullptr) return false;
  bool ok = true;
  if (!IsVoxPath(path)) {
    const std::vector<uint8_t> header = WavHeader(uint32_t(std::min<uint64_t>(samples, UINT32_MAX - kWavHeaderBytes)));
    ok = std::fwrite(header.data(), 1, header.size(), out) == header.size();
  }
  const std::vector<char> block(64 * 1024, char(kAlawSilence));
  for (uint64_t left = samples; left > 0 && ok;) {
    const size_t n = size_t(std::min<uint64_t>(left, block.size()));
    ok = std::fwrite(block.data(), 1, n, out) == n;
    left -= n;
  }
  return std::fclose(out) == 0 && ok;
}

}  // namespace simexchange
