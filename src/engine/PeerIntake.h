#pragma once
// The budget of MIDI one peer may have waiting in its session's event queue.
//
// Every command a peer's packets bring is admitted here before it is queued:
// at most kMaxQueuedCommands commands and a byte budget at a time, where a
// command counts until kDeliveryWindow after its due time, or after its
// arrival when it was due already (the scheduler has handed it on by then). Commands past the
// budget are dropped and counted, never queued, so one peer can neither grow the queue without
// bound nor crowd out the other peers of its session, each of which has its own budget. Once the
// budget is spent, whole packets are refused before decoding
// (`Saturated`), so a flood costs little work per datagram.
//
// Threads: the socket listener threads of the session (one at a time per
// peer in practice); a small lock makes it safe from any.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <queue>
#include <utility>
#include <vector>

namespace orvanet {

class tPeerIntake {
public:
  static constexpr size_t kMaxQueuedCommands = 4096;
  // Room beside the largest SysEx block for the other commands.
  static constexpr size_t kByteMargin = 64 * 1024;
  // Ticks (100 µs) after its due time a command still counts: 10 ms, so a
  // scheduler wake-up that comes late never lets the queue outgrow the
  // budget, while a peer sending due-now MIDI keeps ~400,000 commands/s.
  static constexpr int64_t kDeliveryWindow = 100;
  // Ticks between two reports of dropped MIDI.
  static constexpr int64_t kReportInterval = 10000;

  // The byte budget: the session's SysEx size plus kByteMargin.
  void SetSysexLimit(size_t bytes);
  size_t SysexLimit() const;

  // True when the budget is spent at `now`: the packet is dropped unread
  // (and counted as a dropped packet).
  bool Saturated(int64_t now);
  // Takes a command of `bytes` due at `time` into the budget; false when it
  // does not fit (it is counted as dropped).
  bool Admit(int64_t time, size_t bytes, int64_t now);
  // A SysEx block that outgrew the SysEx size was cut off.
  void CountCutSysex();
  // A command stamped further ahead than the session takes was dropped with
  // the rest of its packet; true when it is to be reported (the first, then
  // at most once per kReportInterval).
  bool CountTooFarAhead(int64_t now);
  // Work that queues nothing (segments of a SysEx block that was cut off)
  // takes budget as a command of `bytes` due now would.
  void Charge(size_t bytes, int64_t now);

  // Counts of what was dropped.
  struct tLoss {
    uint64_t commands = 0, packets = 0, cutSysex = 0;
    bool operator==(const tLoss&) const = default;
  };
  // True at most once per kReportInterval while there are drops not yet
  // reported; `loss` holds the counts since the last report.
  bool TakeReport(int64_t now, tLoss& loss);

  size_t QueuedCommands() const;
  size_t QueuedBytes() const;
  uint64_t DroppedCommands() const { return Loss().commands; }
  uint64_t DroppedPackets() const { return Loss().packets; }
  uint64_t CutSysexBlocks() const { return Loss().cutSysex; }
  tLoss Loss() const;

private:
  void Settle(int64_t now);

  using tEntry = std::pair<int64_t, size_t>; // due time, bytes
  mutable std::mutex fLock;
  std::priority_queue<tEntry, std::vector<tEntry>, std::greater<>> fQueued;
  size_t fSysexLimit = 256 * 1024;
  size_t fBytes = 0;
  tLoss fLoss, fReportedLoss;
  int64_t fLastReport = 0;
  bool fReported = false;
  int64_t fLastFarReport = 0;
  bool fFarReported = false;
};

} // namespace orvanet
