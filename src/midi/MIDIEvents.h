#pragma once
// A queue of timed MIDI commands in due-time order, with equal times kept in
// arrival order. Due events go to the queue's callback, outside the queue's
// lock, so a callback may queue further events. An event that becomes the
// queue's first is announced to `onFirst` (outside the lock), so that whoever
// serves the queue can wake up for it.

#include "midi/ByteArray.h"
#include "midi/MIDIDataCallback.h"
#include "midi/PIMutex.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace orvanet {

enum class tMIDIDirection { mdNone, mdReceive, mdTransmit };

struct tMIDIEvt {
  tMIDIDirection fDirection = tMIDIDirection::mdNone;
  int64_t fTick = 0; // when it is due
  tByteArray fData;  // one complete command
};

class tMIDIEvents {
public:
  using tOnFirst = std::function<void(int64_t time)>;
  explicit tMIDIEvents(tMIDIDataCallback datacb, tOnFirst onFirst = {});
  tMIDIEvents(const tMIDIEvents&) = delete;
  tMIDIEvents& operator=(const tMIDIEvents&) = delete;

  // Queues a command before the first event due later than `time`.
  void AddEvent(const tByteArray& data, int64_t time);
  // Queues a command and, when it is due at `now`, delivers at once on the
  // calling thread what is due, so it need not wait for the next tick and
  // still leaves after everything queued before it.
  void AddEventDeliverDue(const tByteArray& data, int64_t time, int64_t now);
  // Appends without ordering.
  void AddEventSimple(tMIDIDirection direction, const tByteArray& data, int64_t time);
  // Removes and returns the first event.
  std::optional<tMIDIEvt> GetEvent();
  // The first event's time, 0 when empty.
  int64_t GetNextTime();
  // The first event's time; false when empty.
  bool NextDue(int64_t& time);
  // Delivers the first event if it is due at `time`; true if one was delivered.
  bool FireNextEvent(int64_t time);
  // Delivers every event due at `time`, oldest first; returns how many.
  int FireExpiredEvents(int64_t time);
  void Clear();
  size_t Count();

private:
  // Inserts in order; true when the event went first.
  bool Insert(const tByteArray& data, int64_t time);

  tPIMutex fCritical;
  // Held from taking an event until it is delivered, so deliveries from the
  // tick and from AddEventDeliverDue keep the queue's order.
  tPIRecursiveMutex fDelivering;
  std::deque<tMIDIEvt> fEvents;
  bool fOrdered = true; // false once AddEventSimple broke the order
  tMIDIDataCallback FMidiDataCallback;
  const tOnFirst fOnFirst;
};

} // namespace orvanet
