#pragma once
// XVC_BENCH_SHORT=1 runs a benchmark in its short form: fewer rounds, fewer calls, shorter
// windows, yet both sides of every comparison are still measured and every figure printed.
// CI runs the benchmarks so, on a shared machine where no figure is judged, to prove that each
// one still runs and measures; the full form stays what a figure is quoted from.
#include <cstdlib>
#include <string_view>

inline bool BenchShort() {
  const char* value = std::getenv("XVC_BENCH_SHORT");
  return value != nullptr && std::string_view(value) == "1";
}
