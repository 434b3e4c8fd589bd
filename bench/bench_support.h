// What several benchmarks share: the median of their runs and the time of a
// shared-log line.
#pragma once

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace q9bench {

// The median of the values; a negative value stands for a run without a
// figure and is left out. -1 when no value is left.
inline double Median(std::vector<double> v) {
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return x < 0; }), v.end());
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The milliseconds since 1970 of a shared-log line ("2026-12-28, 2:37:21:121,
// PID,...", UTC) and, when asked, its process; false for a line without them.
inline bool LogLineTime(const std::string& line, double* ms, long* pid = nullptr) {
  std::tm t{};
  int milli = 0;
  long process = 0;
  if (std::sscanf(line.c_str(), "%d-%d-%d, %d:%d:%d:%d, %ld,", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour,
                  &t.tm_min, &t.tm_sec, &milli, &process) != 8)
    return false;
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  *ms = static_cast<double>(timegm(&t)) * 1000.0 + milli;
  if (pid) *pid = process;
  return true;
}

}  // namespace q9bench
