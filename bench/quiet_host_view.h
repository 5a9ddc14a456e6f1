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
  void SetText(int row, int column, const std::string& text) override {
    if (column != kColumnState) return;
    if (text == "接通状态") ++callsStarted;
    if (text == "空闲") ++rowsIdle;
    if (row >= 0 && size_t(row) < kRows) busy[size_t(row)] = text != "空闲";
  }
  // Rows whose state is anything but idle right now.
  int BusyRows() const {
    int n = 0;
    for (const auto& b : busy) n += b.load() ? 1 : 0;
    return n;
  }
  void SetImage(int, int, int) override {}
  std::string GetText(int, int) override { return "x"; }
  void Warn(const std::string& text) override { std::fprintf(stderr, "%s\n", text.c_str()); }
  std::atomic<uint64_t> callsStarted{0};
  std::atomic<uint64_t> rowsIdle{0};  // a row turning idle (every row once at start)
  static constexpr size_t kRows = 512;
  std::atomic<bool> busy[kRows] = {};
};

inline double RssMb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}
