#pragma once
// One SysEx block on its way between a port and the MIDI device layer: an input
// buffer that the device fills, or an output block copied from a message.

#include "midi/ByteArray.h"

#include <cstddef>
#include <cstdint>

namespace orvanet {

class tMIDISysex {
public:
  // Input buffer of `size` bytes, nothing recorded yet.
  tMIDISysex(const void* owner, size_t size);
  // Output block holding a copy of `data`, all of it recorded.
  tMIDISysex(const void* owner, const tByteArray& data);
  tMIDISysex(const tMIDISysex&) = delete;
  tMIDISysex& operator=(const tMIDISysex&) = delete;

  uint8_t* Data() { return fSysExData.data(); }
  const uint8_t* Data() const { return fSysExData.data(); }
  size_t BufferLength() const { return fSysExData.size(); }
  size_t BytesRecorded() const { return fBytesRecorded; }
  // Sets the recorded length (clipped to the buffer).
  void SetBytesRecorded(size_t n) {
    fBytesRecorded = n < fSysExData.size() ? n : fSysExData.size();
  }
  // Forgets what was recorded, ready to be queued again.
  void Requeue() { fBytesRecorded = 0; }

  // The port (a tMIDIPortIn or tMIDIPortOut) that owns the buffer.
  const void* Owner() const { return fOwner; }
  // Result of handing the block to the device layer; 0 = success.
  uint32_t fError = 0;

private:
  tByteArray fSysExData;
  size_t fBytesRecorded = 0;
  const void* fOwner;
};

} // namespace orvanet
