/*
 * Fills the queued SysEx buffers front first under the lock. Each finished buffer goes to the sink
 * outside the lock and is then put back at the end of the queue, so buffers are used in rotation.
 */
#include "midi/SysexBufferQueue.h"

#include <algorithm>
#include <cstring>

namespace orvanet {

void tSysexBufferQueue::Add(tMIDISysex* buffer) {
  std::lock_guard lock(fLock);
  fQueue.push_back(buffer);
}

void tSysexBufferQueue::Clear() {
  std::lock_guard lock(fLock);
  fQueue.clear();
}

void tSysexBufferQueue::Feed(const uint8_t* bytes, size_t length, tMidiInSink& sink) {
  size_t pos = 0;
  while (pos < length) {
    tMIDISysex* buffer = nullptr;
    bool done = false;
    {
      std::lock_guard lock(fLock);
      if (fQueue.empty()) {
        fDropped += length - pos;
        return;
      }
      buffer = fQueue.front();
      const size_t used = buffer->BytesRecorded();
      const size_t take = std::min(length - pos, buffer->BufferLength() - used);
      std::memcpy(buffer->Data() + used, bytes + pos, take);
      buffer->SetBytesRecorded(used + take);
      // Example: a front buffer of 8 with 3 recorded and 10 bytes arriving with F7 at index 2: 5
      // bytes are copied, the count is cut to 6, pos moves to 3, and the remaining 7 go to the
      // next buffer.
      const uint8_t* end = static_cast<const uint8_t*>(std::memchr(bytes + pos, 0xF7, take));
      if (end) {
        // The block ends inside this piece: the buffer goes back up to the F7.
        const size_t upTo = static_cast<size_t>(end - (bytes + pos)) + 1;
        buffer->SetBytesRecorded(used + upTo);
        pos += upTo;
      } else {
        pos += take;
      }
      done = end || buffer->BytesRecorded() == buffer->BufferLength();
      if (done) fQueue.pop_front();
    }
    if (done) {
      sink.MidiInLongData(buffer);
      buffer->Requeue();
      Add(buffer);
    }
  }
}

} // namespace orvanet
