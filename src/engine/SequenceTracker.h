#pragma once
// Which RTP sequence numbers of one sender have arrived. Packets that come
// late (reordered on the way, as Wi-Fi often does) are still played; only a
// number seen recently is dropped as a duplicate. Loss counted for a gap is
// given back when the missing packet turns up after all.

#include <bitset>
#include <cstdint>

namespace orvanet {

enum class tSequenceKind {
  InOrder,   // the next number, or the first one
  Gap,       // a jump forward; `lost` numbers were skipped
  Late,      // behind the newest and not seen before: play it
  Duplicate, // seen recently: drop it
};

struct tSequenceResult {
  tSequenceKind kind;
  int32_t lost; // change of the loss count: the gap, -1 for a late arrival counted lost, else 0
};

class tSequenceTracker {
public:
  static constexpr int32_t kMaxWindow = 256;

  // `stored` is the newest number accepted (0xFFFFFFFF: none yet, which also
  // starts tracking afresh); it advances only with numbers ahead of it.
  // `window` is how far behind the newest a number is still remembered.
  tSequenceResult Check(uint32_t& stored, uint16_t s, int32_t window);

private:
  void Restart(uint32_t& stored, uint16_t s);

  std::bitset<kMaxWindow> fSeen; // bit i: number stored - i has arrived
  int32_t fCovered = 0;          // numbers behind the newest that tracking has seen pass
  bool fHasStray = false;        // the last packet was far behind the window
  uint16_t fStray = 0;
};

} // namespace orvanet
