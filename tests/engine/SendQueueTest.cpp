/*
 * Tests the outgoing MIDI queue. It joins short commands into lists of at most kMaxList bytes with
 * a zero delta byte between them, sends each segmented message on its own, and drops whole
 * messages past a byte bound while counting them for a loss report limited to once a second. It
 * also paces lists with a token bucket: Charge takes a list's bytes, counted at ten bits each, and
 * Wait gives the microseconds until the next list may go (-1 when nothing waits). Times are in
 * microseconds.
 */
#include "engine/SendQueue.h"

#include "EngineTestUtil.h"

#include <gtest/gtest.h>

using namespace orvanet;
using namespace orvanet::test;

namespace {

tBytes Note(int i) {
  // A 3-byte note-on whose two data bytes carry i in 7-bit pieces, so every i below 16,384 gives a
  // distinct command that can be checked for order.
  return {0x90, static_cast<uint8_t>(i & 0x7F), static_cast<uint8_t>((i >> 7) & 0x7F)};
}

// The commands of a joined list (every one after the first behind a zero delta).
std::vector<tBytes> Commands(const tBytes& list, size_t size) {
  std::vector<tBytes> out;
  // Each command is size bytes followed by a one-byte delta, except the last, which has no delta;
  // so the step is size + 1.
  for (size_t at = 0; at < list.size(); at += size + 1) {
    out.emplace_back(list.begin() + static_cast<long>(at),
                     list.begin() + static_cast<long>(at + size));
    if (at + size < list.size()) {
      EXPECT_EQ(list[at + size], 0x00) << "delta time";
    }
  }
  return out;
}

} // namespace

TEST(EngineSendQueue, ABurstLeavesInFullListsAndInOrder) {
  tSendQueue q;
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(q.Append({Note(i)}, false));
  std::vector<tBytes> sent;
  std::vector<size_t> sizes;
  for (tBytes l = q.Take(); !l.empty(); l = q.Take()) {
    EXPECT_LE(l.size(), tSendQueue::kMaxList);
    sizes.push_back(l.size());
    for (auto& c : Commands(l, 3)) sent.push_back(c);
  }
  // 350 notes take 350 × 3 + 349 deltas = 1,399 bytes; 300 notes take 900 + 299 = 1,199.
  EXPECT_EQ(sizes, (std::vector<size_t>{1399, 1399, 1199})) << "350 + 350 + 300 notes";
  ASSERT_EQ(sent.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(sent[static_cast<size_t>(i)], Note(i));
  EXPECT_EQ(q.Bytes(), 0u);
  EXPECT_EQ(q.Wait(0, 31250), -1) << "nothing waits";
}

TEST(EngineSendQueue, SegmentsGoAloneBetweenJoinedCommands) {
  tSendQueue q;
  q.Append({Note(1)}, false);
  q.Append({Note(2)}, false);
  // True marks one message whose parts each leave as a separate list; notes added before it are
  // not joined with them, and neither is the note added after it.
  q.Append({Hex("F0 01 F0"), Hex("F7 02 F7")}, true);
  q.Append({Note(3)}, false);
  EXPECT_EQ(q.Take(), Hex("90 01 00 00 90 02 00"));
  EXPECT_EQ(q.Take(), Hex("F0 01 F0"));
  EXPECT_EQ(q.Take(), Hex("F7 02 F7"));
  EXPECT_EQ(q.Take(), Note(3));
  EXPECT_TRUE(q.Take().empty());
}

TEST(EngineSendQueue, PastTheBoundMessagesAreDroppedWholeAndReportedOnceASecond) {
  // A bound of 10 bytes: two 3-byte notes take 6, so adding two more (12 bytes) fails, while one
  // more (9 bytes) fits.
  tSendQueue q(10);
  EXPECT_TRUE(q.Append({Note(1), Note(2)}, true));
  EXPECT_FALSE(q.Append({Note(3), Note(4)}, true)) << "all or nothing";
  EXPECT_TRUE(q.Append({Note(5)}, false));
  EXPECT_FALSE(q.Append({Note(6)}, false));
  EXPECT_EQ(q.Bytes(), 9u);
  uint64_t lost = 0;
  // Loss is counted per rejected Append, not per command: the two failures give 2.
  ASSERT_TRUE(q.TakeLossReport(5'000'000, lost));
  EXPECT_EQ(lost, 2u);
  EXPECT_FALSE(q.Append({Note(7)}, false));
  // 5,900,000 µs is less than one second after the report at 5,000,000 µs, so that report is held
  // back.
  EXPECT_FALSE(q.TakeLossReport(5'900'000, lost)) << "within a second of the last report";
  ASSERT_TRUE(q.TakeLossReport(6'000'000, lost));
  EXPECT_EQ(lost, 1u);
  EXPECT_FALSE(q.TakeLossReport(9'000'000, lost)) << "nothing lost since";
  // Clear empties the queue, which makes room under the bound again.
  q.Clear();
  EXPECT_TRUE(q.Append({Note(8), Note(9)}, true)) << "room again";
  EXPECT_EQ(q.Take(), Note(8));
}

TEST(EngineSendQueue, TokenBucketHoldsTheBitrate) {
  // One full list goes at once; past it the lists wait for their bits.
  constexpr int64_t gap = tSendQueue::kMinGapUs;
  tSendQueue q;
  q.Append({Note(0)}, false);
  EXPECT_EQ(q.Wait(0, 31250), 0);
  // 1,400 bytes use up a full bucket of 14,000 bits.
  q.Charge(1400, 0, 31250);
  EXPECT_EQ(q.Wait(0, 31250), gap) << "the bucket is empty, not in debt: only the gap";
  // 257 bytes × 10 = 2,570 bits; 2,570 / 31,250 s = 82,240 µs.
  q.Charge(257, 0, 31250);
  EXPECT_EQ(q.Wait(0, 31250), 82240) << "2,570 bits at 31,250 bit/s";
  EXPECT_EQ(q.Wait(82239, 31250), 1);
  EXPECT_EQ(q.Wait(82240, 31250), 0);
  EXPECT_EQ(q.Wait(82240, 0), 0) << "bitrate 0: no pacing";
  // With bitrate 0 a charge leaves no debt, but the next list still waits kMinGapUs after this
  // one.
  q.Charge(4000, 82240, 0);
  EXPECT_EQ(q.Wait(82240, 0), gap) << "but packets keep their distance";
  EXPECT_EQ(q.Wait(82240 + gap, 31250), 0) << "and no debt from it";
  // After a long pause the bucket is full, not more.
  q.Charge(1400, 100'000'000, 31250);
  q.Charge(1, 100'000'000, 31250);
  EXPECT_EQ(q.Wait(100'000'000, 31250), 320);

  // A block drained on a simulated clock leaves at the bitrate, also
  // when the clock is looked at every microsecond.
  for (const int64_t step : {int64_t{0}, int64_t{1}}) {
    tSendQueue block;
    std::vector<tBytes> segments(32, tBytes(256, 0x01));
    ASSERT_TRUE(block.Append(segments, true));
    int64_t now = 0;
    size_t bytes = 0, last = 0;
    for (;;) {
      const int64_t wait = block.Wait(now, 31250);
      if (wait < 0) break;
      if (wait > 0) {
        now += step ? step : wait;
        continue;
      }
      const tBytes l = block.Take();
      block.Charge(l.size(), now, 31250);
      bytes += l.size();
      last = l.size();
    }
    // The first 14,000 bits leave at once, and the last list goes as soon as its wait ends, so the
    // drain takes the bits before that list, less the bucket, divided by the bitrate; the check
    // allows 1 µs for rounding.
    const int64_t expected = static_cast<int64_t>((bytes - last) * 10 - 14000) * 1'000'000 / 31250;
    EXPECT_GE(now, expected) << step;
    EXPECT_LE(now, expected + 1) << step;
  }
}
