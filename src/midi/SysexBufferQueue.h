#pragma once
// The SysEx buffers an open input has been given, filled in order as SysEx
// arrives: a buffer goes back to the sink when it is full or a block ended,
// and is queued again afterwards. Without a free buffer, bytes are dropped.

#include "midi/MidiDevices.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

namespace orvanet {

class tSysexBufferQueue {
public:
  void Add(tMIDISysex* buffer);
  // Feeds SysEx bytes; calls the sink for every finished buffer.
  void Feed(const uint8_t* bytes, size_t length, tMidiInSink& sink);
  // Forgets every buffer (the device closes).
  void Clear();
  // Bytes dropped so far for want of a buffer.
  size_t Dropped() const { return fDropped; }

private:
  std::mutex fLock;
  std::deque<tMIDISysex*> fQueue;
  size_t fDropped = 0;
};

} // namespace orvanet
