#pragma once
// The end of the diagnostic chain: filters by the configured level, writes
// every accepted line to the debugger output and, when a file is configured,
// appends it to that file with a time column. The session controller owns one.
//
// Control characters in a message (names and addresses from the network end up
// in messages) are written as \xNN, C1 controls as \u00NN, so every message
// stays one line that cannot steer a terminal.
//
// DiagOutput may be called from any thread. The level test and the debugger
// output take no lock; only the file write (and a change of the file name)
// takes fDiagCritical, which is the last lock in every lock order.

#include "common/DateTime.h"
#include "common/Diag.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace orvanet {

class TDiagSink {
public:
  using tClock = std::function<TDateTime()>;
  using tLineOutput = std::function<void(std::string_view line)>;
  // Opens the diagnostic file for appending: a descriptor, or -1.
  using tFileOpener = std::function<int(const std::string& filename)>;

  // `clock` gives the current date-time (default: Now); the start time is
  // read from it here. `debugOutput` receives every emitted line (default:
  // DebugOutput, standard error). `openFile` opens the file for every line
  // (default: the name as it is, created when missing, never through a link).
  explicit TDiagSink(DiagLevel level = DIAG_NONE, std::string filename = {},
                     std::string prefix = {}, tClock clock = {}, tLineOutput debugOutput = {},
                     tFileOpener openFile = {});
  TDiagSink(const TDiagSink&) = delete;
  TDiagSink& operator=(const TDiagSink&) = delete;

  // True when messages of `severity` are emitted.
  bool DiagActivated(DiagLevel severity) const { return fDiagnostics.load() >= severity; }
  void DiagOutput(DiagLevel severity, const std::string& diag);

  // The setters tell whether diagnostics were switched on anew, for the
  // owner's start-up report: SetDiagLevel when the level left DIAG_NONE,
  // SetDiagFile when the name changed.
  DiagLevel GetDiagLevel() const { return fDiagnostics.load(); }
  bool SetDiagLevel(DiagLevel level) {
    return fDiagnostics.exchange(level) == DIAG_NONE && level != DIAG_NONE;
  }
  // Empty means no file.
  std::string GetDiagFile() const;
  bool SetDiagFile(const std::string& filename);
  std::string GetDiagPrefix() const;
  void SetDiagPrefix(const std::string& prefix);
  TDateTime StartTime() const { return fStartTime; }

  // The time column of the file for `elapsedMs`: "[%9d.%.3d] ".
  static std::string TimeColumn(int64_t elapsedMs);

  // A tDiagOutput that hands its messages to this sink, which must outlive it.
  tDiagOutput AsOutput() {
    return [this](DiagLevel severity, const std::string& diag) { DiagOutput(severity, diag); };
  }

private:
  void AppendToFile(const std::string& text);

  std::atomic<DiagLevel> fDiagnostics;
  std::string fDiagFilename;  // guarded by fDiagCritical
  std::atomic<bool> fHasFile; // fDiagFilename is not empty
  std::atomic<std::shared_ptr<const std::string>> fDiagPrefix;
  mutable std::mutex fDiagCritical;
  tClock fClock;
  tLineOutput fDebugOutput;
  tFileOpener fOpenFile;
  TDateTime fStartTime;
};

} // namespace orvanet
