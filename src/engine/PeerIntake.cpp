/*
 * Keeps one peer's intake budget behind a single mutex that every public method takes. Saturated
 * and Admit first call Settle, so their checks see only commands still counting. Admit records
 * each accepted command by due time and bytes. Each refusal adds to a loss counter, and TakeReport
 * hands out what changed since its last report.
 */
#include "engine/PeerIntake.h"

#include <algorithm>

namespace orvanet {

void tPeerIntake::SetSysexLimit(size_t bytes) {
  std::lock_guard lock(fLock);
  fSysexLimit = bytes;
}

size_t tPeerIntake::SysexLimit() const {
  std::lock_guard lock(fLock);
  return fSysexLimit;
}

void tPeerIntake::Settle(int64_t now) {
  // The heap is a min-heap on due time, so the top is the earliest entry; the loop stops at the
  // first one still counting. Example: due at 500 with a window of 100, it leaves once now reaches
  // 600.
  while (!fQueued.empty() && fQueued.top().first + kDeliveryWindow <= now) {
    fBytes -= fQueued.top().second;
    fQueued.pop();
  }
  // A queue that drained gives back what a burst made it take.
  if (fQueued.empty()) decltype(fQueued)().swap(fQueued);
}

bool tPeerIntake::Saturated(int64_t now) {
  std::lock_guard lock(fLock);
  Settle(now);
  // Unlike Admit, this asks only whether any room is left, not whether a given size fits.
  if (fQueued.size() < kMaxQueuedCommands && fBytes < fSysexLimit + kByteMargin) return false;
  ++fLoss.packets;
  return true;
}

bool tPeerIntake::Admit(int64_t time, size_t bytes, int64_t now) {
  std::lock_guard lock(fLock);
  Settle(now);
  // With the default limit, the cap is 256 KiB plus 64 KiB, or 320 KiB. A 4 KiB command arriving
  // at 318 KiB queued is refused and counted.
  if (fQueued.size() >= kMaxQueuedCommands || fBytes + bytes > fSysexLimit + kByteMargin) {
    ++fLoss.commands;
    return false;
  }
  // A command due in the past goes out at once: it counts from now.
  fQueued.emplace(std::max(time, now), bytes);
  fBytes += bytes;
  return true;
}

void tPeerIntake::CountCutSysex() {
  std::lock_guard lock(fLock);
  ++fLoss.cutSysex;
}

bool tPeerIntake::TakeReport(int64_t now, tLoss& loss) {
  std::lock_guard lock(fLock);
  if (fLoss == fReportedLoss) return false;
  // The first report goes out as soon as anything is lost; after that, reports come at least
  // kReportInterval ticks apart.
  if (fReported && now - fLastReport < kReportInterval) return false;
  // Counts since the previous report: a cumulative 12 against 9 already reported gives 3.
  loss = {fLoss.commands - fReportedLoss.commands, fLoss.packets - fReportedLoss.packets,
          fLoss.cutSysex - fReportedLoss.cutSysex};
  fReportedLoss = fLoss;
  fLastReport = now;
  fReported = true;
  return true;
}

size_t tPeerIntake::QueuedCommands() const {
  std::lock_guard lock(fLock);
  return fQueued.size();
}
size_t tPeerIntake::QueuedBytes() const {
  std::lock_guard lock(fLock);
  return fBytes;
}
tPeerIntake::tLoss tPeerIntake::Loss() const {
  std::lock_guard lock(fLock);
  return fLoss;
}

} // namespace orvanet
