#pragma once
// The crash reporter. Fatal signals and std::terminate write a report to the
// report file and end the process; exceptions caught at a thread body, socket
// handler or callback boundary append a report and the process goes on.

#include <string>

namespace orvanet {

// Report file of this process ("Orvanet_bugreport.txt" in the state directory).
// Until set, reports go to standard error only.
void SetCrashReportFile(const std::string& path);
std::string CrashReportFile();

// Installs the fatal-signal and terminate handlers (once per process).
void InstallCrashReporter();

// Call inside a catch block at a boundary: appends a report of the exception
// being handled, naming `where`. Never throws.
void ReportCaughtException(const char* where) noexcept;

} // namespace orvanet
