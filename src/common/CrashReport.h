#pragma once
// The crash reporter. Fatal signals and std::terminate write a report to the
// report file and end the process; exceptions caught at a thread body, socket
// handler or callback boundary append a report and the process goes on.
//
// A report names the reason (signal or exception), the thread, the program
// and its version, the time, and holds a backtrace. Reports are appended to
// the file, which is created when missing and never followed through a
// symbolic link.

#include <string>

namespace orvanet {

// Report file of this process ("Orvanet_bugreport.txt" in the state directory).
// Until set, reports go to standard error only.
void SetCrashReportFile(const std::string& path);
std::string CrashReportFile();

// The name the service gives its report file.
inline constexpr const char* CrashReportFileName = "Orvanet_bugreport.txt";

// Installs the fatal-signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) and
// terminate handlers (once per process; later calls do nothing). The calling
// thread gets an alternate signal stack, so that its stack overflows are
// reported too. A fatal report also goes to standard error; then the process
// ends by the signal (SIGABRT after std::terminate).
void InstallCrashReporter();

// Call inside a catch block at a boundary: appends a report of the exception
// being handled, naming `where`, and writes one line to the debugger output.
// Never throws; outside a catch block it reports that no exception was active.
void ReportCaughtException(const char* where) noexcept;

} // namespace orvanet
