/*
 * Append counts lists against the byte bound. The drain asks Wait how long to hold off, calls Take
 * for the next list, and calls Charge once it is sent. Charge records the send time for the
 * minimum gap and debits the token bucket, which Refill tops up from the elapsed time.
 */
#include "engine/SendQueue.h"

#include <algorithm>
#include <utility>

namespace orvanet {
namespace {
constexpr int64_t kSecondUs = 1'000'000;
constexpr int64_t kLongUs = 1000 * kSecondUs;
} // namespace

bool tSendQueue::Append(std::vector<tBytes> lists, bool alone) {
  size_t size = 0;
  for (const auto& l : lists) size += l.size();
  if (fBytes + size > fBound) {
    ++fLost;
    return false;
  }
  fBytes += size;
  for (auto& l : lists) fLists.push_back(tEntry{std::move(l), alone});
  return true;
}

void tSendQueue::Refill(int64_t nowUs, uint32_t bitrate) {
  // Capped so that the product below stays in range; a full bucket needs far less.
  const int64_t elapsed =
      std::clamp<int64_t>(fRefilledSet ? nowUs - fRefilled : kLongUs, 0, kLongUs);
  fRefilled = nowUs;
  fRefilledSet = true;
  // Credit is in bit-microseconds: elapsed µs × bits/s. Example: 100 µs at 31250 bit/s adds
  // 3,125,000, which is 3.125 bits. The total never exceeds one full list.
  fCredit = std::min(kBurst, fCredit + elapsed * static_cast<int64_t>(bitrate));
}

int64_t tSendQueue::Wait(int64_t nowUs, uint32_t bitrate) {
  if (fLists.empty()) return -1;
  const int64_t gap = fSent ? std::max<int64_t>(0, fLastSent + kMinGapUs - nowUs) : 0;
  if (bitrate == 0) return gap;
  Refill(nowUs, bitrate);
  if (fCredit >= 0) return gap;
  // Ceiling division of the debt by the rate: a credit of -3,125,000 at 31250 bit/s gives a wait
  // of 100 µs.
  return std::max(gap, (-fCredit + bitrate - 1) / bitrate);
}

tBytes tSendQueue::Take() {
  if (fLists.empty()) return {};
  tEntry first = std::move(fLists.front());
  fLists.pop_front();
  fBytes -= first.list.size();
  tBytes list = std::move(first.list);
  if (first.alone) return list;
  while (!fLists.empty() && !fLists.front().alone &&
         list.size() + 1 + fLists.front().list.size() <= kMaxList) {
    const tBytes& next = fLists.front().list;
    list.push_back(0x00); // delta time: due together with the one before
    list.insert(list.end(), next.begin(), next.end());
    fBytes -= next.size();
    fLists.pop_front();
  }
  return list;
}

void tSendQueue::Charge(size_t L, int64_t nowUs, uint32_t bitrate) {
  fLastSent = nowUs;
  fSent = true;
  if (bitrate == 0) return;
  Refill(nowUs, bitrate);
  // A 3-byte list costs 30 bits, debited as 30,000,000 bit-microseconds.
  fCredit -= static_cast<int64_t>(L) * kBitsPerByte * kSecondUs;
}

void tSendQueue::Clear() {
  fLists.clear();
  fBytes = 0;
}

bool tSendQueue::TakeLossReport(int64_t nowUs, uint64_t& lost) {
  // Reports come at most once per second, and only after something was lost; the counter restarts
  // at zero with each report.
  if (fLost == 0 || (fReportedSet && nowUs - fReported < kSecondUs)) return false;
  lost = std::exchange(fLost, 0);
  fReported = nowUs;
  fReportedSet = true;
  return true;
}

} // namespace orvanet
