#include "common/DiagSink.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace orvanet {

TDiagSink::TDiagSink(DiagLevel level, std::string filename, std::string prefix, tClock clock,
                     tLineOutput debugOutput)
    : fDiagnostics(level), fDiagFilename(std::move(filename)), fHasFile(!fDiagFilename.empty()),
      fDiagPrefix(std::make_shared<const std::string>(std::move(prefix))),
      fClock(clock ? std::move(clock) : tClock(Now)),
      fDebugOutput(debugOutput ? std::move(debugOutput) : tLineOutput(DebugOutput)),
      fStartTime(fClock()) {}

void TDiagSink::DiagOutput(DiagLevel severity, const std::string& diag) {
  if (fDiagnostics.load() < severity) return;
  const std::shared_ptr<const std::string> prefix = fDiagPrefix.load();
  std::string line;
  line.reserve(prefix->size() + diag.size() + 20);
  line += *prefix;
  line += " [ ";
  line += DiagLevelName(severity);
  line += " ]: ";
  line += diag;
  fDebugOutput(line);

  if (!fHasFile.load()) return;
  // The clock is read before taking fDiagCritical, which stays the last lock.
  std::string text = TimeColumn(MillisecondsBetween(fClock(), fStartTime));
  text += line;
  text += "\r\n";
  std::lock_guard lock(fDiagCritical);
  if (!fDiagFilename.empty()) AppendToFile(text);
}

void TDiagSink::AppendToFile(const std::string& text) {
  // Never follow a symbolic link: the service may run with privileges, and
  // the file's folder may be writable by others.
  const int fd = ::open(fDiagFilename.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) return; // the line already went to the debugger output
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

std::string TDiagSink::GetDiagFile() const {
  std::lock_guard lock(fDiagCritical);
  return fDiagFilename;
}

bool TDiagSink::SetDiagFile(const std::string& filename) {
  std::lock_guard lock(fDiagCritical);
  if (fDiagFilename == filename) return false;
  fDiagFilename = filename;
  fHasFile = !filename.empty();
  return true;
}

std::string TDiagSink::GetDiagPrefix() const {
  return *fDiagPrefix.load();
}

void TDiagSink::SetDiagPrefix(const std::string& prefix) {
  fDiagPrefix.store(std::make_shared<const std::string>(prefix));
}

std::string TDiagSink::TimeColumn(int64_t elapsedMs) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "[%9" PRId64 ".%.3d] ", elapsedMs / 1000,
                static_cast<int>(elapsedMs % 1000));
  return buffer;
}

} // namespace orvanet
