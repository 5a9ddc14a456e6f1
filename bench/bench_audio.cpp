// Conversion speed: every Pumice converter on a 10-minute file, file to file, and in the same
// run sox doing the same conversion as a child process (its start-up included, as a caller
// of sox would pay it). Each figure is the fastest of several runs: the one least disturbed
// by whatever else the machine does. ratio_vs_sox_X above 1 means ours is faster. Ad6ktoPcm
// converts two windows at a time on two threads; its processor time is printed beside its
// wall time so the single-core cost stays in view.
//
// XVC_BENCH_SHORT=1: a 1-minute file and 3 runs of each instead of 10 minutes and 7. A
// conversion that failed, ours or sox's, prints no figure and exits non-zero.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "audioconv/pumice.h"
#include "bench_short.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const int kRuns = BenchShort() ? 3 : 7;
const int kSeconds = BenchShort() ? 60 : 600;

std::string g_dir;

std::string Path(const std::string& name) { return g_dir + "/" + name; }

// Speech-like material: a few drifting tones under a syllable-rate envelope, with noise, so
// every code of the law and of the ADPCM coder is in use.
std::vector<int16_t> Speechlike(size_t count, double rate) {
  std::vector<int16_t> samples(count);
  const double pi = std::acos(-1.0);
  uint32_t noise = 12345;
  for (size_t i = 0; i < count; ++i) {
    const double t = double(i) / rate;
    const double envelope = 0.55 + 0.45 * std::sin(2 * pi * 3.7 * t);
    const double pitch = 140 + 40 * std::sin(2 * pi * 0.3 * t);
    double v = 0.45 * std::sin(2 * pi * pitch * t) + 0.25 * std::sin(2 * pi * 3 * pitch * t) +
               0.12 * std::sin(2 * pi * 1700 * t);
    noise = noise * 1664525 + 1013904223;
    v += 0.05 * (double(noise >> 8) / double(1 << 24) - 0.5);
    samples[i] = int16_t(std::lround(26000 * envelope * v));
  }
  return samples;
}

void Put(std::string& out, uint32_t value, int bytes) {
  for (int b = 0; b < bytes; ++b) out += char((value >> (8 * b)) & 0xFF);
}

// The canonical 44-byte header, as the sound-card recorder writes it.
void WriteWav(const std::string& path, int bits, const std::vector<int16_t>& samples) {
  std::string data;
  for (int16_t s : samples) {
    if (bits == 16) Put(data, uint16_t(s), 2);
    else data += char(s / 256 + 128);
  }
  std::string wav = "RIFF";
  Put(wav, uint32_t(36 + data.size()), 4);
  wav += "WAVEfmt ";
  Put(wav, 16, 4);
  Put(wav, 1, 2);
  Put(wav, 1, 2);
  Put(wav, 8000, 4);
  Put(wav, 8000 * bits / 8, 4);
  Put(wav, bits / 8, 2);
  Put(wav, bits, 2);
  wav += "data";
  Put(wav, uint32_t(data.size()), 4);
  std::ofstream(path, std::ios::binary) << wav << data;
}

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// AdtoPcm prints its progress on standard output; the figures must stay readable.
class QuietStdout {
public:
  QuietStdout() {
    std::fflush(stdout);
    m_saved = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    dup2(m_saved, STDOUT_FILENO);
    close(m_saved);
  }

private:
  int m_saved;
};

// Processor time of this process so far, every thread included.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Timing {
  double wall = 1e9;
  double cpu = 0;  // of the fastest run
};

Timing TimeOurs(const std::function<int32_t()>& convert) {
  Timing best;
  for (int run = 0; run < kRuns; ++run) {
    const double cpuStart = CpuSeconds();
    const auto start = Clock::now();
    int32_t status;
    {
      QuietStdout quiet;
      status = convert();
    }
    const double s = Seconds(start);
    const double cpu = CpuSeconds() - cpuStart;
    if (status != PUMICE_DONE) {
      std::fprintf(stderr, "conversion failed with status %d\n", status);
      std::exit(1);
    }
    if (s < best.wall) best = {s, cpu};
  }
  return best;
}

// sox as a child process; a failed run is -1.
double TimeSox(const std::vector<std::string>& arguments) {
  double best = 1e9;
  for (int run = 0; run < kRuns; ++run) {
    std::vector<std::string> copies = arguments;
    std::vector<char*> argv;
    std::string program = SOX_PROGRAM;
    argv.push_back(program.data());
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double s = Seconds(start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    best = std::min(best, s);
  }
  return best;
}

struct Case {
  std::string name;
  std::function<int32_t()> ours;
  std::vector<std::string> sox;  // empty: sox has no such conversion
};

}  // namespace

int main() {
  const std::string pattern = (fs::temp_directory_path() / "xvc-bench-audio-XXXXXX").string();
  std::vector<char> dir(pattern.begin(), pattern.end());
  dir.push_back('\0');
  if (mkdtemp(dir.data()) == nullptr) return 1;
  g_dir = dir.data();

  // Inputs: the same 10 minutes as 16-bit and 8-bit WAV, ".vox", ADPCM at 8000 and at 6000.
  const std::vector<int16_t> speech = Speechlike(size_t(8000) * kSeconds, 8000);
  WriteWav(Path("in16.wav"), 16, speech);
  WriteWav(Path("in8.wav"), 8, speech);
  if (WavetoPcm(Path("in16.wav").c_str(), Path("in.vox").c_str()) != PUMICE_DONE) return 1;
  if (PcmtoAd(Path("in.vox").c_str(), Path("in.ad").c_str()) != PUMICE_DONE) return 1;
  WriteWav(Path("in6k16.wav"), 16, Speechlike(size_t(6000) * kSeconds, 6000));
  if (WavetoPcm(Path("in6k16.wav").c_str(), Path("in6k.vox").c_str()) != PUMICE_DONE) return 1;
  if (PcmtoAd(Path("in6k.vox").c_str(), Path("in6k.ad").c_str()) != PUMICE_DONE) return 1;

  auto p = [](const std::string& name) { return Path(name); };
  const std::vector<std::string> voxIn = {"-t", "al", "-r", "8000", "-c", "1", p("in.vox")};
  auto fromVox = [&](std::vector<std::string> output) {
    std::vector<std::string> a = {"-V1", "-D"};
    a.insert(a.end(), voxIn.begin(), voxIn.end());
    a.insert(a.end(), output.begin(), output.end());
    return a;
  };
  const std::vector<Case> cases = {
      {"PcmtoWave", [&] { return PcmtoWave(p("in.vox").c_str(), p("ours.wav").c_str()); },
       fromVox({"-e", "signed", "-b", "16", p("sox.wav")})},
      {"PcmtoWaveNew1", [&] { return PcmtoWaveNew(p("in.vox").c_str(), p("ours.wav").c_str(), 1); },
       fromVox({"-e", "a-law", p("sox.wav")})},
      {"PcmtoWaveNew2", [&] { return PcmtoWaveNew(p("in.vox").c_str(), p("ours.wav").c_str(), 2); },
       fromVox({"-e", "unsigned", "-b", "8", p("sox.wav")})},
      {"WavetoPcm", [&] { return WavetoPcm(p("in16.wav").c_str(), p("ours.vox").c_str()); },
       {"-V1", "-D", p("in16.wav"), "-t", "al", p("sox.vox")}},
      {"WavetoPcm8", [&] { return WavetoPcm(p("in8.wav").c_str(), p("ours.vox").c_str()); },
       {"-V1", "-D", p("in8.wav"), "-t", "al", p("sox.vox")}},
      {"PcmtoAd", [&] { return PcmtoAd(p("in.vox").c_str(), p("ours.ad").c_str()); },
       fromVox({"-t", "vox", p("sox.ad")})},
      {"AdtoPcm", [&] { return AdtoPcm(p("in.ad").c_str(), p("ours.vox").c_str()); },
       {"-V1", "-D", "-t", "vox", "-r", "8000", p("in.ad"), "-t", "al", p("sox.vox")}},
      {"Ad6ktoPcm", [&] { return Ad6ktoPcm(p("in6k.ad").c_str(), p("ours.vox").c_str()); },
       {"-V1", "-D", "-t", "vox", "-r", "6000", p("in6k.ad"), "-r", "8000", "-t", "al", p("sox.vox")}},
  };

  const bool haveSox = std::string(SOX_PROGRAM).size() > 0 && access(SOX_PROGRAM, X_OK) == 0;
  std::printf("audio_seconds: %d s\n", kSeconds);
  for (const Case& c : cases) {
    const Timing timing = TimeOurs(c.ours);
    const double ours = timing.wall;
    std::printf("%s_time: %.2f ms\n", c.name.c_str(), ours * 1000);
    // Above the wall time only where a conversion runs threads of its own (Ad6ktoPcm).
    std::printf("%s_cpu_time: %.2f ms\n", c.name.c_str(), timing.cpu * 1000);
    std::printf("%s_speed: %.0f x real time\n", c.name.c_str(), kSeconds / ours);
    if (!haveSox) {
      std::printf("ratio_vs_sox_%s: unavailable (sox not found)\n", c.name.c_str());
      continue;
    }
    const double sox = TimeSox(c.sox);
    if (sox < 0) {
      std::fprintf(stderr, "sox failed on %s\n", c.name.c_str());
      std::exit(1);
    }
    std::printf("sox_%s_time: %.2f ms\n", c.name.c_str(), sox * 1000);
    std::printf("ratio_vs_sox_%s: %.2f\n", c.name.c_str(), sox / ours);
  }
  if (haveSox) {
    // What every sox figure above includes before any audio moves.
    std::ofstream(Path("empty.vox"));
    const double startup = TimeSox({"-V1", "-t", "al", "-r", "8000", "-c", "1", p("empty.vox"), "-t", "al", p("e.vox")});
    if (startup < 0) {
      std::fprintf(stderr, "sox failed on an empty file\n");
      return 1;
    }
    std::printf("sox_startup_time: %.2f ms\n", startup * 1000);
  }

  // In memory: 10 minutes of ".vox" bytes expanded at once, no sox counterpart.
  std::ifstream in(Path("in.vox"), std::ios::binary);
  const std::vector<uint8_t> vox((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> pcm(vox.size());
  double best = 1e9;
  for (int run = 0; run < kRuns; ++run) {
    const auto start = Clock::now();
    PcmMtoWaveM(vox.data(), pcm.data(), int32_t(vox.size()));
    best = std::min(best, Seconds(start));
  }
  std::printf("PcmMtoWaveM_time: %.2f ms\n", best * 1000);
  std::printf("PcmMtoWaveM_rate: %.0f samples/s\n", double(vox.size()) / best);

  fs::remove_all(g_dir);
  return 0;
}
