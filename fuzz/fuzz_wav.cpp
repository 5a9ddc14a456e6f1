// Arbitrary bytes as a WAV file. The header reader runs on them in memory and must stop
// inside them; then WavetoPcm converts them from a real file and must agree with the reader:
// refused input gives -3 and no file, accepted input gives exactly the samples of the "data"
// chunk that the file holds. The same bytes also go through the other readers as ".vox" and
// ADPCM files, whose output sizes follow from the input size alone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "audioconv/conversion_files.h"
#include "audioconv/pumice.h"
#include "audioconv/wav_format.h"

namespace {

using namespace xvc::audioconv;

std::string g_dir;

void Require(bool condition) {
  if (!condition) std::abort();
}

std::string Path(const char* name) { return g_dir + "/" + name; }

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  Require(f != nullptr);
  Require(size == 0 || std::fwrite(data, 1, size, f) == size);
  Require(std::fclose(f) == 0);
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void CheckWavReaders(const uint8_t* data, size_t size) {
  MemorySource memory(data, size);
  const WavHeader read = ReadWavHeader(memory);
  const WavData* header = read.check == WavCheck::kReadable ? &read.data : nullptr;
  const size_t firstSample = size - size_t(memory.Remaining());
  if (header) Require(header->bytes <= memory.Remaining() && firstSample + header->bytes <= size);

  const std::string in = Path("in.wav"), out = Path("out.vox");
  WriteFile(in, data, size);
  std::remove(out.c_str());
  const int32_t status = WavetoPcm(in.c_str(), out.c_str());
  const std::optional<std::string> vox = ReadFile(out);
  if (!header) {
    Require(status == (read.check == WavCheck::kMalformed ? PUMICE_BAD_HEADER : PUMICE_UNSUPPORTED) && !vox);
    return;
  }
  Require(status == PUMICE_DONE && vox.has_value());
  const uint64_t expected = header->samples == WavSamples::kPcm16 ? header->bytes / 2 : header->bytes;
  Require(vox->size() == expected);
  if (header->samples == WavSamples::kAlaw)
    Require(std::memcmp(vox->data(), data + firstSample, vox->size()) == 0);
}

void CheckOtherReaders(const uint8_t* data, size_t size) {
  const std::string in = Path("in.raw");
  WriteFile(in, data, size);
  // Any bytes are a ".vox" file; as A-law WAV they come back unchanged.
  Require(PcmtoWaveNew(in.c_str(), Path("a.wav").c_str(), 1) == PUMICE_DONE);
  Require(WavetoPcm(Path("a.wav").c_str(), Path("back.vox").c_str()) == PUMICE_DONE);
  const std::optional<std::string> back = ReadFile(Path("back.vox"));
  Require(back && back->size() == size && (size == 0 || std::memcmp(back->data(), data, size) == 0));

  Require(PcmtoWave(in.c_str(), Path("w.wav").c_str()) == PUMICE_DONE);
  Require(ReadFile(Path("w.wav"))->size() == 58 + 2 * size);
  Require(PcmtoAd(in.c_str(), Path("x.ad").c_str()) == PUMICE_DONE);
  Require(ReadFile(Path("x.ad"))->size() == (size + 319) / 320 * 160);
  // And any bytes are ADPCM codes.
  Require(AdtoPcm(in.c_str(), Path("x.vox").c_str()) == PUMICE_DONE);
  Require(ReadFile(Path("x.vox"))->size() == (size + 159) / 160 * 320);
  Require(Ad6ktoPcm(in.c_str(), Path("6k.vox").c_str()) == PUMICE_DONE);
  Require(ReadFile(Path("6k.vox"))->size() == size * 8 / 3);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string pattern = std::string(base) + "/xvc-fuzz-wav-XXXXXX";
  Require(mkdtemp(pattern.data()) != nullptr);
  g_dir = pattern;
  // AdtoPcm reports progress on standard output; the fuzzer's own report goes to stderr.
  const int null = open("/dev/null", O_WRONLY);
  Require(null >= 0 && dup2(null, STDOUT_FILENO) >= 0);
  close(null);
  std::atexit([] {
    for (const char* name : {"in.wav", "out.vox", "in.raw", "a.wav", "back.vox", "w.wav", "x.ad", "x.vox", "6k.vox"})
      std::remove(Path(name).c_str());
    rmdir(g_dir.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckWavReaders(data, size);
  CheckOtherReaders(data, size);
  return 0;
}
