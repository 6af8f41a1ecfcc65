#include "midi/MIDIEvents.h"

#include <algorithm>

namespace orvanet {

tMIDIEvents::tMIDIEvents(tMIDIDataCallback datacb) : FMidiDataCallback(std::move(datacb)) {}

void tMIDIEvents::AddEvent(const tByteArray& data, int64_t time) {
  std::lock_guard lock(fCritical);
  const auto later = [time](const tMIDIEvt& e) { return e.fTick > time; };
  // In an ordered queue the first later event is found by bisection; most
  // events arrive in order and go to the end.
  auto pos = fOrdered ? std::upper_bound(fEvents.begin(), fEvents.end(), time,
                                         [](int64_t t, const tMIDIEvt& e) { return t < e.fTick; })
                      : std::find_if(fEvents.begin(), fEvents.end(), later);
  fEvents.insert(pos, tMIDIEvt{tMIDIDirection::mdNone, time, data});
}

void tMIDIEvents::AddEventDeliverDue(const tByteArray& data, int64_t time, int64_t now) {
  AddEvent(data, time);
  if (time <= now) FireExpiredEvents(now);
}

void tMIDIEvents::AddEventSimple(tMIDIDirection direction, const tByteArray& data, int64_t time) {
  std::lock_guard lock(fCritical);
  if (!fEvents.empty() && fEvents.back().fTick > time) fOrdered = false;
  fEvents.push_back(tMIDIEvt{direction, time, data});
}

std::optional<tMIDIEvt> tMIDIEvents::GetEvent() {
  std::lock_guard lock(fCritical);
  if (fEvents.empty()) return std::nullopt;
  tMIDIEvt e = std::move(fEvents.front());
  fEvents.pop_front();
  if (fEvents.empty()) fOrdered = true;
  return e;
}

int64_t tMIDIEvents::GetNextTime() {
  std::lock_guard lock(fCritical);
  return fEvents.empty() ? 0 : fEvents.front().fTick;
}

bool tMIDIEvents::FireNextEvent(int64_t time) {
  std::lock_guard delivering(fDelivering);
  tByteArray data;
  {
    std::lock_guard lock(fCritical);
    if (fEvents.empty() || fEvents.front().fTick > time) return false;
    data = std::move(fEvents.front().fData);
    fEvents.pop_front();
    if (fEvents.empty()) fOrdered = true;
  }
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
