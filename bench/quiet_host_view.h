#pragma once
// What the host benchmarks share: a channel view that draws nothing and counts the calls the
// host starts (a row turning to "connected"), so a figure is known to come from trunks at
// work; and the resident memory of the process.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "host/host_runtime.h"

class QuietView final : public HostView {
public:
  void InsertRow(int) override {}
  void SetText(int, int column, const std::string& text) override {
    if (column == kColumnState && text == "接通状态") ++callsStarted;
  }
  void SetImage(int, int, int) override {}
  std::string GetText(int, int) override { return "x"; }
  void Warn(const std::string& text) override { std::fprintf(stderr, "%s\n", text.c_str()); }
  std::atomic<uint64_t> callsStarted{0};
};

inline double RssMb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}
