// xvctest: runs call-flow scenarios against the real engine, core and simulated exchange on a
// clock of its own, so a minute of call takes milliseconds. Its own output is English (like
// xvcc's); what the flow says (prompts, msgbox texts, variables) is shown as UTF-8.
// Exit status: 0 every scenario passed, 1 one failed, 2 a scenario file could not be read or
// the command line is wrong.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tools/xvctest/flow_runner.h"
#include "tools/xvctest/reports.h"
#include "tools/xvctest/scenario.h"

namespace {

constexpr const char* kUsage =
    "usage: xvctest [--junit FILE] [--coverage FILE] [--filter TEXT] SCENARIO...\n"
    "  --junit FILE     write a JUnit XML report, one test case per scenario\n"
    "  --coverage FILE  write an lcov tracefile of the flow lines the scenarios ran\n"
    "  --filter TEXT    run only the scenarios whose name contains TEXT\n";

struct Options {
  std::string junit, coverage, filter;
  std::vector<std::string> files;
};

bool ParseArgs(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string* value = arg == "--junit" ? &options.junit : arg == "--coverage" ? &options.coverage
                         : arg == "--filter"                   ? &options.filter
                                                               : nullptr;
    if (value) {
      if (++i >= argc) return false;
      *value = argv[i];
    } else if (arg.starts_with("-")) {
      return false;
    } else {
      options.files.push_back(arg);
    }
  }
  return !options.files.empty();
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return bool(out);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseArgs(argc, argv, options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // Every file is read before anything runs: a malformed one stops the run with its reason.
  std::vector<xvctest::ScenarioFile> files;
  for (const std::string& path : options.files) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "%s: cannot read the scenario file\n", path.c_str());
      return 2;
    }
    std::stringstream text;
    text << in.rdbuf();
    xvctest::ScenarioFile& file = files.emplace_back();
    file.path = path;
    if (auto error = xvctest::ParseScenarioText(text.str(), file)) {
      std::fprintf(stderr, "%s:%d: %s\n", path.c_str(), error->line, error->reason.c_str());
      return 2;
    }
  }
  auto owned = std::make_unique<xvctest::FlowRunner>();
  xvctest::FlowRunner& runner = *owned;
  std::string problem;
  if (!runner.Start(&problem)) {
    std::fprintf(stderr, "xvctest: %s\n", problem.c_str());
    return 2;
  }
  runner.CountCoverage(!options.coverage.empty());
  std::vector<xvctest::ScenarioResult> results;
  uint64_t simulatedMs = 0;
  double wallSeconds = 0;
  for (const xvctest::ScenarioFile& file : files) {
    for (const xvctest::Scenario& scenario : file.scenarios) {
      if (!options.filter.empty() && scenario.name.find(options.filter) == std::string::npos) continue;
      xvctest::ScenarioResult result = runner.Run(file, scenario);
      std::printf("%s %s: %s\n", result.passed ? "PASS" : "FAIL", file.path.c_str(), scenario.name.c_str());
      if (!result.passed) std::printf("%s", result.message.c_str());
      std::fflush(stdout);
      simulatedMs += result.simulatedMs;
      wallSeconds += result.wallSeconds;
      results.push_back(std::move(result));
    }
  }
  int failed = 0;
  for (const auto& r : results) failed += !r.passed;
  std::printf("%zu scenario(s), %d failed; %.1f s of calls in %.3f s\n", results.size(), failed, simulatedMs / 1000.0,
              wallSeconds);
  if (!options.coverage.empty()) {
    std::printf("%s", xvctest::CoverageSummary(runner.CoverageSoFar()).c_str());
    if (!WriteFile(options.coverage, xvctest::LcovText(runner.CoverageSoFar()))) {
      std::fprintf(stderr, "xvctest: cannot write %s\n", options.coverage.c_str());
      return 2;
    }
  }
  if (!options.junit.empty() && !WriteFile(options.junit, xvctest::JUnitXml(results))) {
    std::fprintf(stderr, "xvctest: cannot write %s\n", options.junit.c_str());
    return 2;
  }
  std::fflush(stdout);
  owned.reset();  // its temporary folders
  // The core's threads (agent server, database pool) outlive main's objects; leave at once.
  std::_Exit(failed > 0 ? 1 : 0);
}
