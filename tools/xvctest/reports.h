#pragma once
// What xvctest writes beside its console output: an lcov tracefile of the lines the scenarios
// ran, its summary per file, and a JUnit XML file with one test case per scenario.
#include <string>
#include <vector>

#include "tools/xvctest/flow_runner.h"

namespace xvctest {

// "TN:", then per file "SF:", one "DA:line,hits" per line that can run, "LF:", "LH:" and
// "end_of_record", as genhtml reads them.
std::string LcovText(const Coverage& coverage);
// One line per file: "coverage: PATH 12/15 lines (80.0%)".
std::string CoverageSummary(const Coverage& coverage);
std::string JUnitXml(const std::vector<ScenarioResult>& results);

}  // namespace xvctest
