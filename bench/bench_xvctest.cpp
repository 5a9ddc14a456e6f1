// xvctest's speed: scenarios of one-minute calls through the example menu (four rounds of
// the menu unanswered, then key 1 and the balance read-out), run by the real xvctest on its
// simulated clock. Prints the scenarios per second and the real-time factor (simulated call
// seconds per wall second, start-up included). XVC_BENCH_SHORT=1 runs 100 instead of 1000.
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "temp_dir.h"

int main() {
  const bool kShort = std::getenv("XVC_BENCH_SHORT") && std::string(std::getenv("XVC_BENCH_SHORT")) == "1";
  const int scenarios = kShort ? 100 : 1000;
  xvc::test::TempDir dir;
  std::string text = "flow " + std::string(XVC_SOURCE_DIR) + "/examples/demo.xvc\n"
                     "prompt voc\\menu.vox 18s\nprompt voc\\bye.vox 1.5s\n";
  for (int i = 0; i < scenarios; ++i) {
    text += "scenario call " + std::to_string(i) + "\n  call\n";
    for (int round = 0; round < 4; ++round) text += "  expect prompt voc\\menu.vox\n";
    text += "  press 1\n  expect readout 1 百 2 十 8 元 5 角\n  expect hangup\n";
  }
  const std::string file = dir.Write("menu.scenario", text);
  const std::string command = std::string(XVC_BIN_DIR) + "/xvctest '" + file + "'";
  const auto start = std::chrono::steady_clock::now();
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return 1;
  std::string output;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  const int raw = pclose(pipe);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // "N scenario(s), F failed; S s of calls in W s"
  const size_t summary = output.rfind(" scenario(s), ");
  int ran = 0, failed = -1;
  double simulated = 0, inside = 0;
  if (summary != std::string::npos) {
    const size_t begin = output.rfind('\n', summary) + 1;
    std::sscanf(output.c_str() + begin, "%d scenario(s), %d failed; %lf s of calls in %lf s", &ran, &failed, &simulated,
                &inside);
  }
  if (!WIFEXITED(raw) || WEXITSTATUS(raw) != 0 || ran != scenarios || failed != 0) {
    std::fprintf(stderr, "bench_xvctest: the scenarios did not all pass\n%s", output.substr(0, 4000).c_str());
    return 1;
  }
  std::printf("scenarios: %d count\n", ran);
  std::printf("call_length_mean: %.1f s\n", simulated / ran);
  std::printf("wall_time: %.3f s\n", wall);
  std::printf("scenarios_per_second: %.0f 1/s\n", ran / wall);
  std::printf("real_time_factor: %.0f x\n", simulated / wall);
  return 0;
}
