#include "engine/SequenceTracker.h"

#include <algorithm>

namespace orvanet {

void tSequenceTracker::Restart(uint32_t& stored, uint16_t s) {
  stored = s;
  fSeen.reset();
  fSeen[0] = true;
  fCovered = 1;
  fHasStray = false;
}

tSequenceResult tSequenceTracker::Check(uint32_t& stored, uint16_t s, int32_t window) {
  if (stored == 0xFFFFFFFF) {
    Restart(stored, s);
    return {tSequenceKind::InOrder, 0};
  }
  const uint32_t ahead = (uint32_t{s} - stored) & 0xFFFF;
  if (ahead == 0) return {tSequenceKind::Duplicate, 0};
  if (ahead < 0x8000) {
    fSeen = ahead >= static_cast<uint32_t>(kMaxWindow) ? decltype(fSeen){} : fSeen << ahead;
    fSeen[0] = true;
    fCovered = static_cast<int32_t>(std::min<uint32_t>(kMaxWindow, fCovered + ahead));
    fHasStray = false;
    stored = s;
    const auto lost = static_cast<int32_t>(ahead - 1);
    return {lost == 0 ? tSequenceKind::InOrder : tSequenceKind::Gap, lost};
  }
  const auto behind = static_cast<int32_t>(0x10000 - ahead);
  if (behind < std::clamp(window, 1, kMaxWindow)) {
    if (fSeen[static_cast<size_t>(behind)]) return {tSequenceKind::Duplicate, 0};
    fSeen[static_cast<size_t>(behind)] = true;
    // Counted lost only when tracking had already passed it.
    return {tSequenceKind::Late, behind < fCovered ? -1 : 0};
  }
  // Far behind: a stray old packet, or the sender started counting anew.
  // Two in a row that follow each other mean a new count.
  if (fHasStray && s == ((fStray + 1) & 0xFFFF)) {
    Restart(stored, s);
    fSeen[1] = true; // the stray, played already
    fCovered = 2;
    return {tSequenceKind::InOrder, 0};
  }
  fHasStray = true;
  fStray = s;
  return {tSequenceKind::Late, 0};
}

} // namespace orvanet
