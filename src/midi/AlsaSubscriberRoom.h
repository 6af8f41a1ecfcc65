#pragma once
// Room in the input pools of the clients that read a sequencer port. A client
// whose input pool is full loses the event sent to it and, at its next read,
// everything it had queued (the sequencer clears its input on overflow). A
// sender that waits for room loses nothing: the reader frees cells as it reads.

#include <alsa/asoundlib.h>
#include <chrono>
#include <cstddef>
#include <set>
#include <vector>

namespace orvanet {

// Cells that `ev` takes in a client's input pool.
size_t SeqEventCells(const snd_seq_event_t& ev);

class TSubscriberRoom {
public:
  // The clients subscribed to read `port` of `seq`'s client.
  static std::vector<int> Readers(snd_seq_t* seq, int port);

  // Waits until every client in `readers` has `cells` free in its input pool.
  // One that still has not after `wait` counts as stalled (an application
  // that stopped reading) and is not waited for again until it has room.
  // Kernel clients have no input pool and are never waited for.
  void WaitFor(snd_seq_t* seq, const std::vector<int>& readers, size_t cells,
               std::chrono::milliseconds wait);

  // True when one of `readers` counts as stalled.
  bool AnyStalled(const std::vector<int>& readers) const;

private:
  std::set<int> fStalled;
};

} // namespace orvanet
