#pragma once
// A session's outgoing MIDI between the merged input and the network. Sources
// append without ever waiting; the drain on the engine's loop takes lists as
// the bitrate allows (a token bucket of one full list), joining the commands
// that wait together into one command list, so a burst costs a few packets.
// Packets follow each other at least kMinGapUs apart, so that a fast stream
// also leaves in joined lists rather than as a packet per command (which a
// receiver's socket buffer cannot hold); a lone command goes at once.
// Bounded: what would pass the bound is dropped and counted. Not locked: the
// owner serialises the calls.

#include "engine/Packet.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace orvanet {

class tSendQueue {
public:
  // Longest list of joined commands (a datagram stays within an Ethernet MTU).
  static constexpr size_t kMaxList = 1400;
  static constexpr size_t kDefaultBound = 256 * 1024;
  static constexpr int64_t kMinGapUs = 50;

  explicit tSendQueue(size_t bound = kDefaultBound) : fBound(bound) {}

  // Queues the lists one message goes out as: a command that may share a
  // list (`alone` false), or the segments of a long SysEx block, a packet
  // each. All or nothing: false when they would pass the bound, which counts
  // one lost command.
  bool Append(std::vector<tBytes> lists, bool alone);
  // Microseconds from `nowUs` until the next list may go at `bitrate` bits per
  // second (0: no pacing): 0 for now, -1 while nothing waits.
  int64_t Wait(int64_t nowUs, uint32_t bitrate);
  // The next list: a segment on its own, or the commands waiting in a row
  // joined with zero delta times, up to kMaxList bytes. Empty when none waits.
  tBytes Take();
  // Charges the bucket for a list of `L` bytes that went out at `nowUs` (10
  // bits a byte, the framing of a MIDI cable).
  void Charge(size_t L, int64_t nowUs, uint32_t bitrate);
  // Drops everything queued (not counted as lost).
  void Clear();

  size_t Bytes() const { return fBytes; }
  bool Empty() const { return fLists.empty(); }
  // Commands lost since the last report; true at most once a second, and only
  // when something was lost.
  bool TakeLossReport(int64_t nowUs, uint64_t& lost);

private:
  struct tEntry {
    tBytes list;
    bool alone;
  };
  void Refill(int64_t nowUs, uint32_t bitrate);

  const size_t fBound;
  std::deque<tEntry> fLists;
  size_t fBytes = 0;
  // Bit-microseconds (bits × 10⁶, so that short intervals are not rounded
  // away); below 0 after a list that outran the bucket.
  int64_t fCredit = kBurst;
  int64_t fRefilled = 0; // when the credit was last brought up to date
  bool fRefilledSet = false;
  int64_t fLastSent = 0;
  bool fSent = false;
  uint64_t fLost = 0;
  int64_t fReported = 0;
  bool fReportedSet = false;

  static constexpr int64_t kBitsPerByte = 10;
  static constexpr int64_t kBurst = static_cast<int64_t>(kMaxList) * kBitsPerByte * 1'000'000;
};

} // namespace orvanet
