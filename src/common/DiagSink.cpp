/*
 * Formats diagnostics into lines and sends each one out. DiagOutput drops messages above the
 * configured level and builds "prefix [ LEVEL ]: message" with control characters escaped. It
 * sends that line to the debugger output and, when a file name is set, prepends an elapsed-time
 * column and appends it to the file. The prefix is replaced as a whole shared string loaded
 * atomically, while the file name is guarded by fDiagCritical. Each append opens, writes and
 * closes the file. Empty clock, line-output or opener arguments fall back to Now, DebugOutput and
 * OpenPlainFile.
 */
#include "common/DiagSink.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace orvanet {

namespace {

// Appends `text` with every control character written out.
void AppendEscaped(std::string& line, const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    // Control bytes become \x plus two hex digits, so a tab (0x09) is written as \x09.
    if (c < 0x20 || c == 0x7F) {
      line += "\\x";
    } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) { // U+0080..U+009F in UTF-8
      line += "\\u00";
      line += kHex[next >> 4];
      line += kHex[next & 15];
      ++i;
      continue;
    } else {
      line += static_cast<char>(c);
      continue;
    }
    line += kHex[c >> 4];
    line += kHex[c & 15];
  }
}

int OpenPlainFile(const std::string& filename) {
  // Never follow a symbolic link: the service may run with privileges, and
  // the file's folder may be writable by others.
  return ::open(filename.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                0644);
}

} // namespace

TDiagSink::TDiagSink(DiagLevel level, std::string filename, std::string prefix, tClock clock,
                     tLineOutput debugOutput, tFileOpener openFile)
    : fDiagnostics(level), fDiagFilename(std::move(filename)), fHasFile(!fDiagFilename.empty()),
      fDiagPrefix(std::make_shared<const std::string>(std::move(prefix))),
      fClock(clock ? std::move(clock) : tClock(Now)),
      fDebugOutput(debugOutput ? std::move(debugOutput) : tLineOutput(DebugOutput)),
      fOpenFile(openFile ? std::move(openFile) : tFileOpener(OpenPlainFile)), fStartTime(fClock()) {
}

void TDiagSink::DiagOutput(DiagLevel severity, const std::string& diag) {
  // Higher numbers are more verbose, so with the level at DIAG_WARNING (3) an INFO (4) message is
  // dropped.
  if (fDiagnostics.load() < severity) return;
  const std::shared_ptr<const std::string> prefix = fDiagPrefix.load();
  std::string line;
  line.reserve(prefix->size() + diag.size() + 20);
  line += *prefix;
  line += " [ ";
  line += DiagLevelName(severity);
  line += " ]: ";
  AppendEscaped(line, diag);
  fDebugOutput(line);

  if (!fHasFile.load()) return;
  // The clock is read before taking fDiagCritical, which stays the last lock.
  std::string text = TimeColumn(MillisecondsBetween(fClock(), fStartTime));
  text += line;
  text += "\r\n";
  std::lock_guard lock(fDiagCritical);
  // The name is checked again under the lock, since SetDiagFile may have cleared it after fHasFile
  // was read.
  if (!fDiagFilename.empty()) AppendToFile(text);
}

void TDiagSink::AppendToFile(const std::string& text) {
  const int fd = fOpenFile(fDiagFilename);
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
  // Seconds are right-aligned in nine columns, then three-digit milliseconds; 12345 ms gives 12
  // padded to nine columns followed by ".345".
  std::snprintf(buffer, sizeof buffer, "[%9" PRId64 ".%.3d] ", elapsedMs / 1000,
                static_cast<int>(elapsedMs % 1000));
  return buffer;
}

} // namespace orvanet
