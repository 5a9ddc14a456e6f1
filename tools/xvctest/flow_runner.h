#pragma once
// The flow runner of xvctest: the real script engine, the real core and the simulated exchange,
// loaded in this process as the host loads them, driven pass by pass as the host's scheduling
// loop drives them, on a manual clock that only the runner moves. A prompt of four seconds is
// 400 passes of 10 simulated milliseconds and no wall time at all.
//
// One thread does everything: it runs the passes, presses the caller's keys and reads what
// the exchange was told (an observer of the exchange hands over every command as it arrives,
// with the simulated time it arrived at). The core and the exchange live as long as the
// process; between scenarios every line goes back to idle and the flow is compiled afresh,
// so no scenario sees another's variables.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/xvctest/scenario.h"

class CVSystem;

namespace xvctest {

// Lines of a script that can run, and how many times each ran, over every scenario.
struct FileCoverage {
  std::map<int, uint64_t> lines;  // source line -> hits
};
using Coverage = std::map<std::string, FileCoverage>;  // by absolute UTF-8 path

struct ScenarioResult {
  std::string file;
  std::string name;
  bool passed = false;
  std::string message;  // the failure, for a person: step, line, expected, happened, where
  uint32_t simulatedMs = 0;
  double wallSeconds = 0;
};

class FlowRunner {
public:
  FlowRunner();
  ~FlowRunner();
  FlowRunner(const FlowRunner&) = delete;
  FlowRunner& operator=(const FlowRunner&) = delete;

  // Starts the core on the simulated exchange; false (and why) when it cannot.
  bool Start(std::string* problem);
  // Runs one scenario of `file` (read from `path`); the result says whether it passed.
  ScenarioResult Run(const ScenarioFile& file, const Scenario& scenario);
  void CountCoverage(bool on);
  const Coverage& CoverageSoFar() const { return m_coverage; }

  struct Event {
    uint32_t at = 0;   // simulated ms since the scenario began
    int code = 0;      // the card command, or 0 for msgbox and debug lines
    std::string text;  // the command's path or number, or the line
  };

private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
  Coverage m_coverage;
  bool m_countCoverage = false;
};

}  // namespace xvctest
