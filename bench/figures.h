// Small helpers for the figures every benchmark prints.
#pragma once

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace holvane::bench {

// The median of `v` (the upper one of an even count), or -1 when empty.
inline double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The sample at quantile `q` of `v` (0.5 the median, the upper one of an
// even count; 0.99 the 99th percentile): the one at position q * size of
// the sorted samples. -1 when there are none.
inline double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  size_t at = static_cast<size_t>(q * static_cast<double>(v.size()));
  return v[std::min(v.size() - 1, at)];
}

// The machine's load averages over 1, 5 and 15 minutes, as /proc/loadavg
// gives them ("3.10 2.75 2.40"): benchmark figures are read beside it.
inline std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string one, five, fifteen;
  f >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace holvane::bench
