#include "common/CrashReport.h"

#include "common/Diag.h"

#include <exception>
#include <mutex>

namespace orvanet {
namespace {
std::mutex gMutex;
std::string gFile;
} // namespace

void SetCrashReportFile(const std::string& path) {
  std::lock_guard lock(gMutex);
  gFile = path;
}

std::string CrashReportFile() {
  std::lock_guard lock(gMutex);
  return gFile;
}

void InstallCrashReporter() {}

void ReportCaughtException(const char* where) noexcept {
  try {
    std::string what = "unknown exception";
    try {
      throw;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    DebugOutput(std::string("exception in ") + where + ": " + what);
  } catch (...) {
  }
}

} // namespace orvanet
