#pragma once
// The pause a session's sending thread takes after each packet to keep to the
// bitrate. A long SysEx block at a low bitrate makes many long pauses while
// the sender holds the merger; switching the session off opens the gate, so
// every pause ends at once and the session goes without waiting for them.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace orvanet {

class tPacingGate {
public:
  // Pauses for `ms` milliseconds, or less once the gate is open.
  void Pause(uint32_t ms) {
    std::unique_lock lock(fLock);
    fChanged.wait_for(lock, std::chrono::milliseconds(ms), [this] { return fOpen; });
  }
  // Ends every pause now and until Close.
  void Open() {
    {
      std::lock_guard lock(fLock);
      fOpen = true;
    }
    fChanged.notify_all();
  }
  void Close() {
    std::lock_guard lock(fLock);
    fOpen = false;
  }

private:
  std::mutex fLock;
  std::condition_variable fChanged;
  bool fOpen = false;
};

} // namespace orvanet
