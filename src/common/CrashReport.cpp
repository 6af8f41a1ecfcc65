#include "common/CrashReport.h"

#include "common/Diag.h"
#include "common/VersionInfo.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cxxabi.h>
#include <exception>
#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <memory>
#include <mutex>
#include <sys/prctl.h>
#include <unistd.h>

namespace orvanet {
namespace {

// Everything the signal handler reads lives in fixed buffers filled before.
struct TReportPaths {
  char path[2][PATH_MAX] = {};
  std::atomic<int> current{-1}; // index into path, -1 for none
};
TReportPaths gPaths;
std::mutex gFileLock; // SetCrashReportFile and reports of caught exceptions
std::string gFileName;
char gVersion[160] = "unknown";
std::atomic<bool> gInstalled{false};
std::atomic<pid_t> gCrashingThread{0};

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr size_t kAltStackSize = 64 * 1024;
alignas(16) char gAltStack[kAltStackSize];

// Collects text in a fixed buffer and writes it to every target; usable in
// a signal handler (no allocation, only write()).
class TReportWriter {
public:
  TReportWriter(const int* fds, size_t count) : fFds(fds), fCount(count) {}
  ~TReportWriter() { Flush(); }

  TReportWriter& operator<<(const char* text) {
    while (text && *text) {
      if (fLength == sizeof fBuffer) Flush();
      fBuffer[fLength++] = *text++;
    }
    return *this;
  }
  TReportWriter& Number(unsigned long long value, unsigned base = 10, int width = 1) {
    char digits[32];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[value % base];
      value /= base;
    } while (value && n < 32);
    while (n < width && n < 32) digits[n++] = '0';
    char text[33];
    for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
    text[n] = '\0';
    return *this << text;
  }
  void Flush() {
    for (size_t i = 0; i < fCount; ++i) WriteAll(fFds[i], fBuffer, fLength);
    fLength = 0;
  }
  void Backtrace(void* const* frames, int count) {
    Flush();
    for (size_t i = 0; i < fCount; ++i) backtrace_symbols_fd(frames, count, fFds[i]);
  }

private:
  static void WriteAll(int fd, const char* data, size_t length) {
    while (length > 0) {
      const ssize_t n = ::write(fd, data, length);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      data += n;
      length -= static_cast<size_t>(n);
    }
  }

  const int* fFds;
  size_t fCount;
  char fBuffer[1024];
  size_t fLength = 0;
};

int OpenReportFile() {
  const int index = gPaths.current.load();
  if (index < 0) return -1;
  return ::open(gPaths.path[index], O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
}

const char* SignalName(int sig) {
  switch (sig) {
  case SIGSEGV:
    return "SIGSEGV";
  case SIGBUS:
    return "SIGBUS";
  case SIGFPE:
    return "SIGFPE";
  case SIGILL:
    return "SIGILL";
  case SIGABRT:
    return "SIGABRT";
  default:
    return "signal";
  }
}

// "YYYY-MM-DD hh:mm:ss UTC" from the real-time clock, without the time zone
// machinery (not safe in a signal handler).
void PutTime(TReportWriter& out) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const long long seconds = now.tv_sec;
  long long days = seconds / 86400;
  const long long secondOfDay = seconds % 86400;
  // Civil date from days since 1970-01-01 (H. Hinnant's algorithm).
  days += 719468;
  const long long era = days / 146097;
  const long long dayOfEra = days - era * 146097;
  const long long yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const long long mp = (5 * dayOfYear + 2) / 153;
  const long long day = dayOfYear - (153 * mp + 2) / 5 + 1;
  const long long month = mp < 10 ? mp + 3 : mp - 9;
  const long long year = yearOfEra + era * 400 + (month <= 2);
  const long long parts[] = {
      year, month, day, secondOfDay / 3600, secondOfDay / 60 % 60, secondOfDay % 60};
  const char* const separators[] = {"", "-", "-", " ", ":", ":"};
  for (size_t i = 0; i < std::size(parts); ++i) {
    out << separators[i];
    out.Number(static_cast<unsigned long long>(parts[i]), 10, 2);
  }
  out << " UTC";
}

// A whole report; `putReason` writes the reason.
template <typename F> void PutReport(TReportWriter& out, F putReason) {
  char program[PATH_MAX] = "unknown";
  const ssize_t n = ::readlink("/proc/self/exe", program, sizeof program - 1);
  if (n > 0) program[n] = '\0';
  char thread[32] = "";
  ::prctl(PR_GET_NAME, thread, 0, 0, 0);
  thread[sizeof thread - 1] = '\0';

  out << "\n==== Orvanet bug report ====\nTime:      ";
  PutTime(out);
  out << "\nProgram:   " << program << "\nVersion:   " << gVersion << "\nProcess:   ";
  out.Number(static_cast<unsigned long long>(::getpid()));
  out << "\nThread:    " << thread << " (";
  out.Number(static_cast<unsigned long long>(::gettid()));
  out << ")\nReason:    ";
  putReason(out);
  out << "\nBacktrace:\n";
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  out.Backtrace(frames, count);
  out << "==== end of report ====\n";
  out.Flush();
}

// Writes a report to standard error and, when set, to the report file.
template <typename F> void WriteFatalReport(F putReason) {
  const int file = OpenReportFile();
  const int fds[] = {STDERR_FILENO, file};
  {
    TReportWriter out(fds, file >= 0 ? 2 : 1);
    PutReport(out, putReason);
  }
  if (file >= 0) ::close(file);
}

// Ends the process by `sig` with its default action.
[[noreturn]] void DieBy(int sig) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(sig, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

// True for the first thread to crash. A second crash in the reporting thread
// itself ends the process at once; other threads wait for it to do so.
bool EnterCrash(int sig) {
  pid_t expected = 0;
  const pid_t self = ::gettid();
  if (gCrashingThread.compare_exchange_strong(expected, self)) return true;
  if (expected == self) DieBy(sig);
  for (;;) ::pause();
}

void OnFatalSignal(int sig, siginfo_t* info, void*) {
  EnterCrash(sig);
  WriteFatalReport([sig, info](TReportWriter& out) {
    out << "signal ";
    out.Number(static_cast<unsigned>(sig));
    out << " (" << SignalName(sig) << ")";
    if (info && info->si_code > 0 && sig != SIGABRT) { // raised by a fault
      out << ", code ";
      out.Number(static_cast<unsigned>(info->si_code));
      out << ", address 0x";
      out.Number(reinterpret_cast<uintptr_t>(info->si_addr), 16);
    }
  });
  DieBy(sig);
}

// The type and message of the exception being handled, or why there is none.
std::string DescribeCurrentException() {
  const std::exception_ptr current = std::current_exception();
  if (!current) return "no exception was active";
  std::string type = "unknown type";
  if (const std::type_info* info = abi::__cxa_current_exception_type()) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(info->name(), nullptr, nullptr, &status), &std::free);
    type = status == 0 && name ? name.get() : info->name();
  }
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return type + ": " + e.what();
  } catch (...) {
  }
  return type;
}

[[noreturn]] void OnTerminate() {
  EnterCrash(SIGABRT);
  std::string reason = "std::terminate";
  try {
    reason += std::current_exception()
                  ? " after an uncaught exception " + DescribeCurrentException()
                  : " without an active exception";
  } catch (...) {
  }
  WriteFatalReport([&reason](TReportWriter& out) { out << reason.c_str(); });
  DieBy(SIGABRT);
}

// Reads, before any crash, what a report needs: the version, and
// backtrace()'s library, which it loads on first use.
void PrepareReports() {
  static std::once_flag once;
  std::call_once(once, [] {
    const TVersionInfo info("/proc/self/exe");
    if (info.Valid()) {
      std::string text = TVersionInfo::VersionToString2(info.FileVersion());
      if (info.TranslationCount() > 0 && !info.DoGetString("ProductName").empty())
        text = info.DoGetString("ProductName") + " " + text;
      std::strncpy(gVersion, text.c_str(), sizeof gVersion - 1);
    }
    void* frame[2];
    ::backtrace(frame, 2);
  });
}

} // namespace

void SetCrashReportFile(const std::string& path) {
  PrepareReports();
  std::lock_guard lock(gFileLock);
  gFileName = path;
  if (path.empty() || path.size() >= PATH_MAX) {
    gPaths.current = -1;
    return;
  }
  const int next = gPaths.current.load() == 0 ? 1 : 0;
  std::memcpy(gPaths.path[next], path.c_str(), path.size() + 1);
  gPaths.current = next;
}

std::string CrashReportFile() {
  std::lock_guard lock(gFileLock);
  return gFileName;
}

void InstallCrashReporter() {
  if (gInstalled.exchange(true)) return;
  PrepareReports();
  // Keep an alternate stack the thread already has (the sanitizers give
  // every thread one, and free it when the thread ends).
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
    stack_t stack{};
    stack.ss_sp = gAltStack;
    stack.ss_size = kAltStackSize;
    ::sigaltstack(&stack, nullptr);
  }

  struct sigaction action {};
  action.sa_sigaction = OnFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int sig : kFatalSignals) sigaddset(&action.sa_mask, sig);
  for (int sig : kFatalSignals) ::sigaction(sig, &action, nullptr);
  std::set_terminate(OnTerminate);
}

void ReportCaughtException(const char* where) noexcept {
  try {
    const std::string place = where ? where : "?";
    const std::string what = DescribeCurrentException();
    std::lock_guard lock(gFileLock);
    const int file = OpenReportFile();
    if (file >= 0)
      DebugOutput("exception in " + place + ": " + what + " (reported to " + gFileName + ")");
    const int fds[] = {file >= 0 ? file : STDERR_FILENO};
    {
      TReportWriter out(fds, 1);
      PutReport(out, [&](TReportWriter& o) {
        o << "exception caught in " << place.c_str() << ": " << what.c_str();
      });
    }
    if (file >= 0) ::close(file);
  } catch (...) {
  }
}

} // namespace orvanet
