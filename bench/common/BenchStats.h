#pragma once
// Measuring helpers shared by the benchmark programs: percentiles of a sample
// and the CPU time and resident memory of a process from /proc.

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace orvanet::bench {

// The value below which the fraction `p` of the sample lies (nearest rank).
inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// `proc` is a process's /proc directory: "/proc/self" or "/proc/<pid>".

// User and system CPU seconds the process has used; negative when it is gone.
inline double CpuSeconds(const std::string& proc = "/proc/self") {
  std::ifstream in(proc + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold spaces: fields count from its end.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A number from the process's status file ("VmRSS", "RssAnon" in KiB,
// "Threads"); 0 when the process is gone.
inline long StatusField(const std::string& proc, const std::string& field) {
  std::ifstream status(proc + "/status");
  const std::string key = field + ":";
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  return 0;
}

// Resident memory in KiB; 0 when the process is gone.
inline long RssKiB(const std::string& proc = "/proc/self") {
  return StatusField(proc, "VmRSS");
}

} // namespace orvanet::bench
