/*
 * Keeps timed commands in a deque under fCritical, either inserted by due time or appended as they
 * come, and hands due ones to the callback. Delivery takes fDelivering, holds fCritical only long
 * enough to pop, and calls the callback after releasing it. FireExpiredEvents holds the recursive
 * fDelivering across its whole loop, so another delivering thread cannot interleave with a run of
 * due events. fOrdered says whether bisection is still valid. It turns false when an append breaks
 * the order and true again whenever the queue empties.
 */
#include "midi/MIDIEvents.h"

#include <algorithm>

namespace orvanet {

tMIDIEvents::tMIDIEvents(tMIDIDataCallback datacb, tOnFirst onFirst)
    : FMidiDataCallback(std::move(datacb)), fOnFirst(std::move(onFirst)) {}

void tMIDIEvents::AddEvent(const tByteArray& data, int64_t time) {
  if (Insert(data, time) && fOnFirst) fOnFirst(time);
}

// upper_bound places a new event after those with the same time. For example, with times 10, 20,
// 20, 30, a new 20 goes before the 30.
bool tMIDIEvents::Insert(const tByteArray& data, int64_t time) {
  std::lock_guard lock(fCritical);
  const auto later = [time](const tMIDIEvt& e) { return e.fTick > time; };
  // In an ordered queue the first later event is found by bisection; most
  // events arrive in order and go to the end.
  auto pos = fOrdered ? std::upper_bound(fEvents.begin(), fEvents.end(), time,
                                         [](int64_t t, const tMIDIEvt& e) { return t < e.fTick; })
                      : std::find_if(fEvents.begin(), fEvents.end(), later);
  // "First" is judged by position, so an event placed in front of a non-empty queue is announced
  // as well.
  const bool first = pos == fEvents.begin();
  fEvents.insert(pos, tMIDIEvt{tMIDIDirection::mdNone, time, data});
  return first;
}

void tMIDIEvents::AddEventDeliverDue(const tByteArray& data, int64_t time, int64_t now) {
  // An event due later waits in the queue and may wake the server through onFirst.
  if (time > now) {
    AddEvent(data, time);
    return;
  }
  // Leaves at once with what is due before it: nobody need wake up for it.
  Insert(data, time);
  FireExpiredEvents(now);
}

// Announces only when the queue was empty, since an appended event never lands in front of others.
void tMIDIEvents::AddEventSimple(tMIDIDirection direction, const tByteArray& data, int64_t time) {
  bool first;
  {
    std::lock_guard lock(fCritical);
    first = fEvents.empty();
    // An event earlier than the current last one breaks the order, so later inserts search
    // linearly.
    if (!first && fEvents.back().fTick > time) fOrdered = false;
    fEvents.push_back(tMIDIEvt{direction, time, data});
  }
  if (first && fOnFirst) fOnFirst(time);
}

std::optional<tMIDIEvt> tMIDIEvents::GetEvent() {
  std::lock_guard lock(fCritical);
  if (fEvents.empty()) return std::nullopt;
  tMIDIEvt e = std::move(fEvents.front());
  fEvents.pop_front();
  // An empty queue is ordered again.
  if (fEvents.empty()) fOrdered = true;
  return e;
}

int64_t tMIDIEvents::GetNextTime() {
  std::lock_guard lock(fCritical);
  return fEvents.empty() ? 0 : fEvents.front().fTick;
}

bool tMIDIEvents::NextDue(int64_t& time) {
  std::lock_guard lock(fCritical);
  if (fEvents.empty()) return false;
  time = fEvents.front().fTick;
  return true;
}

bool tMIDIEvents::FireNextEvent(int64_t time) {
  // fDelivering is recursive, so this nests inside FireExpiredEvents' hold on it.
  std::lock_guard delivering(fDelivering);
  tByteArray data;
  {
    std::lock_guard lock(fCritical);
    if (fEvents.empty() || fEvents.front().fTick > time) return false;
    data = std::move(fEvents.front().fData);
    fEvents.pop_front();
    if (fEvents.empty()) fOrdered = true;
  }
  // Runs after fCritical is released, so the callback may queue more events. The entry has already
  // left the deque.
  if (FMidiDataCallback) FMidiDataCallback(false, data, 0);
  return true;
}

int tMIDIEvents::FireExpiredEvents(int64_t time) {
  std::lock_guard delivering(fDelivering);
  int count = 0;
  while (FireNextEvent(time)) ++count;
  return count;
}

void tMIDIEvents::Clear() {
  std::lock_guard lock(fCritical);
  fEvents.clear();
  fOrdered = true;
}

size_t tMIDIEvents::Count() {
  std::lock_guard lock(fCritical);
  return fEvents.size();
}

} // namespace orvanet
