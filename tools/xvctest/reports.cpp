/*
 * Turns finished results into report text; nothing is written to disk here, each public function
 * returns a string for its caller to store or print. LcovText and CoverageSummary walk the same
 * Coverage, path by path and then line by line, and count a line as hit once its count is above
 * zero, so their totals agree. JUnitXml works from the scenario results alone.
 */
#include "tools/xvctest/reports.h"

#include <cstdio>

namespace xvctest {
namespace {

// Escapes quotes as well, so the result fits both attributes and element text. Bytes from 0x80 up
// pass unchanged, which keeps UTF-8 intact.
std::string XmlEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default:
        // Control characters other than tab and line ends are not allowed in XML 1.0.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t' && c != '\r') out += '?';
        else out += c;
    }
  }
  return out;
}

}  // namespace

std::string LcovText(const Coverage& coverage) {
  std::string out;
  for (const auto& [path, file] : coverage) {
    out += "TN:\nSF:" + path + "\n";
    int hit = 0;
    for (const auto& [line, hits] : file.lines) {
      out += "DA:" + std::to_string(line) + "," + std::to_string(hits) + "\n";
      hit += hits > 0;
    }
    out += "LF:" + std::to_string(file.lines.size()) + "\nLH:" + std::to_string(hit) + "\nend_of_record\n";
  }
  return out;
}

std::string CoverageSummary(const Coverage& coverage) {
  std::string out;
  for (const auto& [path, file] : coverage) {
    int hit = 0;
    for (const auto& [line, hits] : file.lines) hit += hits > 0;
    char share[32];
    // A file with no lines that can run counts as 100%, which also avoids dividing zero by zero.
    std::snprintf(share, sizeof share, "%.1f%%", file.lines.empty() ? 100.0 : 100.0 * hit / double(file.lines.size()));
    out += "coverage: " + path + " " + std::to_string(hit) + "/" + std::to_string(file.lines.size()) + " lines (" +
           share + ")\n";
  }
  return out;
}

std::string JUnitXml(const std::vector<ScenarioResult>& results) {
  int failures = 0;
  double seconds = 0;
  // The totals are summed first because they stand in the opening tags, ahead of the test cases.
  for (const ScenarioResult& r : results) {
    failures += !r.passed;
    seconds += r.wallSeconds;
  }
  char time[32];
  std::snprintf(time, sizeof time, "%.6f", seconds);
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites tests=\"" + std::to_string(results.size()) +
                    "\" failures=\"" + std::to_string(failures) + "\" time=\"" + time + "\">\n";
  out += "  <testsuite name=\"xvctest\" tests=\"" + std::to_string(results.size()) + "\" failures=\"" +
         std::to_string(failures) + "\" time=\"" + time + "\">\n";
  for (const ScenarioResult& r : results) {
    std::snprintf(time, sizeof time, "%.6f", r.wallSeconds);
    out += "    <testcase classname=\"" + XmlEscaped(r.file) + "\" name=\"" + XmlEscaped(r.name) + "\" time=\"" + time + "\"";
    if (r.passed) {
      out += "/>\n";
      continue;
    }
    // The attribute gets the first line only, the element the whole message; without a line end
    // both are the same.
    const std::string first = r.message.substr(0, r.message.find('\n'));
    out += ">\n      <failure message=\"" + XmlEscaped(first) + "\">" + XmlEscaped(r.message) + "</failure>\n    </testcase>\n";
  }
  return out + "  </testsuite>\n</testsuites>\n";
}

}  // namespace xvctest
