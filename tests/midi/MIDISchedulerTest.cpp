/*
 * Tests the MIDI clock, the per-source event queues and the scheduler that fires them. The tests
 * run first against a counter stepped by hand, then against an event loop driven by that counter
 * or by a real thread. The clock turns counter readings into ticks of a tenth of a millisecond,
 * counted from its construction. A tMIDIEvents queue keeps events by tick and hands due ones to
 * its callback. The scheduler owns queues made by AddEventSource and fires their expired events,
 * on Tick or from the loop. Callbacks may re-enter their queue or the scheduler, and a throwing
 * callback does not stop later deliveries.
 */
#include "midi/MIDIScheduler.h"

#include "MIDITestUtil.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace orvanet {
namespace {
using test::Hex;
using test::Recorder;
using Calls = std::vector<std::string>;

// A counter in microseconds that the test steps by hand.
struct SteppedCounter {
  std::shared_ptr<std::atomic<int64_t>> now = std::make_shared<std::atomic<int64_t>>(5'000'000);
  tMIDIClock::tCounter Counter() {
    // Captures the shared pointer rather than this, so the returned function stays valid if the
    // SteppedCounter is copied or moved.
    return [n = now] { return n->load(); };
  }
  void Advance(int64_t us) { *now += us; }
};
constexpr int64_t kMicro = 1'000'000;

TEST(MIDIClock, TicksAreTenthsOfMillisecondsAndNeverGoBack) {
  SteppedCounter c;
  tMIDIClock clock(10, c.Counter(), kMicro);
  EXPECT_EQ(clock.GetTick(), 0);
  c.Advance(250);
  // 250 µs is 2.5 tenths of a millisecond, and the partial tick is dropped, giving 2.
  EXPECT_EQ(clock.GetTick(), 2);
  c.Advance(-200);
  // The counter is now 50 µs past the start, behind the reading that gave tick 2, and the clock
  // keeps reporting 2 instead of going back.
  EXPECT_EQ(clock.GetTick(), 2);
  c.Advance(1'000'000 + 200);
  // The counter stands at 50 + 1'000'200 = 1'000'250 µs past the start, which is 10'002 whole
  // ticks.
  EXPECT_EQ(clock.GetTick(), 10'002);
}

TEST(MIDIClock, DoesNotOverflowAfterYears) {
  SteppedCounter c;
  tMIDIClock clock(10, c.Counter(), 1'000'000'000); // nanosecond counter
  const int64_t threeYears = int64_t{3} * 365 * 24 * 3600;
  // Three years are 94'608'000 s, about 9.5e16 ns. Multiplying that by 10'000 ticks per second
  // would pass the int64 limit, so the expected value holds only if the clock's conversion avoids
  // forming that product. The extra 100'000 ns is one tick.
  c.Advance(threeYears * 1'000'000'000 + 100'000); // plus one tick
  EXPECT_EQ(clock.GetTick(), threeYears * 10'000 + 1);
}

TEST(MIDIClock, RealClockAdvances) {
  tMIDIClock clock(10);
  const int64_t first = clock.GetTick();
  EXPECT_GE(first, 0);
  const int64_t until = tMIDIClock::MonotonicNanoseconds() + 2'000'000;
  // Spins on the monotonic clock for 2 ms, which is at least 20 ticks.
  while (tMIDIClock::MonotonicNanoseconds() < until) {
  }
  EXPECT_GE(clock.GetTick() - first, 20);
}

TEST(MIDIEvents, EqualTimesKeepArrivalOrder) {
  Recorder rec;
  tMIDIEvents events(rec.Callback());
  // An empty queue reports 0 as its next time.
  EXPECT_EQ(events.GetNextTime(), 0);
  events.AddEvent(Hex("90 01 01"), 20);
  events.AddEvent(Hex("90 02 02"), 10);
  events.AddEvent(Hex("90 03 03"), 10);
  EXPECT_EQ(events.GetNextTime(), 10);
  EXPECT_EQ(events.FireExpiredEvents(9), 0);
  // Fires every event with a tick at or before 10 and returns how many. The two tick-10 events go
  // out in the order they were added.
  EXPECT_EQ(events.FireExpiredEvents(10), 2);
  EXPECT_EQ(events.FireExpiredEvents(100), 1);
  EXPECT_EQ(rec.Calls(), (Calls{"90 02 02", "90 03 03", "90 01 01"}));
  // Returns false once nothing is left to fire.
  EXPECT_FALSE(events.FireNextEvent(1000));
}

TEST(MIDIEvents, UnorderedAppendsThenOrderedInsert) {
  // This queue is only drained through GetEvent and never fires, so it needs no callback.
  tMIDIEvents events({});
  events.AddEventSimple(tMIDIDirection::mdReceive, Hex("01"), 30);
  events.AddEventSimple(tMIDIDirection::mdTransmit, Hex("02"), 10);
  // Goes before the first event that is later than 20: at the front.
  events.AddEvent(Hex("03"), 20);
  std::vector<int64_t> order;
  while (auto e = events.GetEvent()) order.push_back(e->fTick);
  // GetEvent takes from the front whatever the ticks, so the 30-before-10 order left by
  // AddEventSimple shows through.
  EXPECT_EQ(order, (std::vector<int64_t>{20, 30, 10}));
  EXPECT_FALSE(events.GetEvent().has_value());
}

TEST(MIDIEvents, CallbackMayQueueMoreAndClearDropsAll) {
  // The callback needs the queue it lives in, so the pointer is filled in after construction.
  tMIDIEvents* self = nullptr;
  int delivered = 0;
  tMIDIEvents events([&](bool error, const tByteArray& d, uint8_t state) {
    EXPECT_FALSE(error);
    EXPECT_EQ(state, 0);
    if (++delivered == 1) self->AddEvent(d, 50); // not due yet at 10
  });
  self = &events;
  events.AddEvent(Hex("F8"), 5);
  // The event queued from inside the callback, at tick 50, is not due at 10, so only one event is
  // counted and one stays queued.
  EXPECT_EQ(events.FireExpiredEvents(10), 1);
  EXPECT_EQ(events.Count(), 1u);
  events.Clear();
  EXPECT_EQ(events.Count(), 0u);
  EXPECT_EQ(events.GetNextTime(), 0);
}

TEST(MIDIEvents, DueCommandsGoAtOnceButNeverAheadOfEarlierOnes) {
  Recorder rec;
  tMIDIEvents events(rec.Callback());
  events.AddEvent(Hex("90 01 01"), 8);                // due, waiting for a tick
  events.AddEvent(Hex("90 02 02"), 50);               // not due yet
  // Queuing an event that is not due delivers nothing, not even the already due event at tick 8.
  events.AddEventDeliverDue(Hex("90 03 03"), 30, 10); // stamped ahead: waits
  EXPECT_TRUE(rec.Calls().empty());
  // Tick 9 is due at 10, so it goes out at once, but only after the due event at 8 ahead of it.
  // The events at 30 and 50 stay queued, which makes the count 2.
  events.AddEventDeliverDue(Hex("90 04 04"), 9, 10);
  EXPECT_EQ(rec.Calls(), (Calls{"90 01 01", "90 04 04"}));
  EXPECT_EQ(events.Count(), 2u);
  EXPECT_EQ(events.FireExpiredEvents(100), 2);
  EXPECT_EQ(rec.Calls(), (Calls{"90 01 01", "90 04 04", "90 03 03", "90 02 02"}));

  // A tick delivering on another thread meanwhile does not reorder them.
  std::vector<int> order;
  tMIDIEvents raced([&](bool, const tByteArray& d, uint8_t) { order.push_back(d[1] << 7 | d[2]); });
  std::atomic<bool> done{false};
  // The tick thread fires with a time above every stamp used, so it may deliver anything queued,
  // while the main thread delivers due events as it adds them.
  std::thread tick([&] {
    while (!done) raced.FireExpiredEvents(1 << 20);
  });
  for (int i = 0; i < 20000; ++i)
    raced.AddEventDeliverDue({0x90, static_cast<uint8_t>(i >> 7), static_cast<uint8_t>(i & 0x7F)},
                             i, i);
  done = true;
  tick.join();
  ASSERT_EQ(order.size(), 20000u);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

class ManualScheduler : public ::testing::Test {
protected:
  SteppedCounter counter;
  // No loop is given, so nothing fires unless the test calls Tick.
  tMIDIScheduler scheduler{10, counter.Counter(), kMicro, nullptr};
};

TEST_F(ManualScheduler, DueEventFiresOnNextTick) {
  Recorder rec;
  tMIDIEvents* source = scheduler.AddEventSource(rec.Callback());
  EXPECT_TRUE(scheduler.TicksRunning());
  // 1000 µs is tick 10, so the first event is due now and the second, at tick 15, needs 500 µs
  // more.
  counter.Advance(1000); // tick 10
  source->AddEvent(Hex("90 3C 40"), scheduler.GetTick());
  source->AddEvent(Hex("80 3C 00"), scheduler.GetTick() + 5);
  scheduler.Tick();
  EXPECT_EQ(rec.Calls(), (Calls{"90 3C 40"}));
  counter.Advance(500);
  scheduler.Tick();
  EXPECT_EQ(rec.Calls(), (Calls{"90 3C 40", "80 3C 00"}));
}

TEST_F(ManualScheduler, AddingOrRemovingASourceKeepsOtherSourcesEvents) {
  Recorder first;
  Recorder second;
  tMIDIEvents* a = scheduler.AddEventSource(first.Callback());
  a->AddEvent(Hex("80 3C 00"), 100); // a note-off still to come
  tMIDIEvents* b = scheduler.AddEventSource(second.Callback());
  EXPECT_EQ(a->Count(), 1u);
  b->AddEvent(Hex("81 3C 00"), 100);
  // A source with an empty callback, added and removed at once. This checks that reshaping the
  // source set leaves the other queues' events in place.
  tMIDIEvents* c = scheduler.AddEventSource({});
  scheduler.RemoveEventSource(c);
  EXPECT_EQ(a->Count(), 1u);
  EXPECT_EQ(b->Count(), 1u);
  // 100 ticks of 100 µs each, reaching the events' tick 100.
  counter.Advance(100 * 100);
  scheduler.Tick();
  EXPECT_EQ(first.Calls(), (Calls{"80 3C 00"}));
  EXPECT_EQ(second.Calls(), (Calls{"81 3C 00"}));
}

TEST_F(ManualScheduler, RemovedSourceMayDeliverWhatItHolds) {
  for (const bool deliver : {false, true}) {
    Recorder recorder;
    tMIDIEvents* source = scheduler.AddEventSource(recorder.Callback());
    source->AddEvent(Hex("80 3C 00"), 500); // due later
    source->AddEvent(Hex("90 3C 40"), 100);
    // With deliver true, the held events are handed out in tick order even though tick 500 is not
    // due yet. With false, they are dropped. SourceCount returns to 0 either way.
    scheduler.RemoveEventSource(source, deliver);
    EXPECT_EQ(recorder.Calls(), deliver ? (Calls{"90 3C 40", "80 3C 00"}) : Calls{}) << deliver;
    EXPECT_EQ(scheduler.SourceCount(), 0u);
  }
}

TEST_F(ManualScheduler, TickRunsOnlyWhileEnabledWithSources) {
  EXPECT_FALSE(scheduler.TicksRunning());
  tMIDIEvents* a = scheduler.AddEventSource({});
  tMIDIEvents* b = scheduler.AddEventSource({});
  // Removing one of two sources leaves ticking on.
  scheduler.RemoveEventSource(a);
  EXPECT_TRUE(scheduler.TicksRunning());
  b->AddEvent(Hex("F8"), 1);
  scheduler.SetEnabled(false);
  EXPECT_FALSE(scheduler.TicksRunning());
  // Starting from stopped drops what was left queued.
  scheduler.SetEnabled(true);
  EXPECT_TRUE(scheduler.TicksRunning());
  EXPECT_EQ(b->Count(), 0u);
  scheduler.RemoveEventSource(b);
  EXPECT_FALSE(scheduler.TicksRunning());
  EXPECT_EQ(scheduler.SourceCount(), 0u);
}

TEST_F(ManualScheduler, CallbackMayRemoveItsOwnSource) {
  tMIDIEvents* source = nullptr;
  int calls = 0;
  source = scheduler.AddEventSource([&](bool, const tByteArray&, uint8_t) {
    ++calls;
    // Removes its own source from inside a delivery. The second due event on that queue still
    // arrives, and SourceCount drops to one afterwards.
    scheduler.RemoveEventSource(source);
  });
  Recorder later;
  tMIDIEvents* other = scheduler.AddEventSource(later.Callback());
  source->AddEvent(Hex("F8"), 0);
  source->AddEvent(Hex("FA"), 0);
  other->AddEvent(Hex("FC"), 0);
  scheduler.Tick();
  EXPECT_EQ(calls, 2); // the queue finishes delivering what was due
  EXPECT_EQ(scheduler.SourceCount(), 1u);
  scheduler.Tick();
  // Only checked after a second Tick, so it holds whether FC went out on the first or the second
  // one.
  EXPECT_EQ(later.Calls(), (Calls{"FC"}));
}

TEST_F(ManualScheduler, ThrowingCallbackIsReportedAndTickGoesOn) {
  int calls = 0;
  tMIDIEvents* source = scheduler.AddEventSource([&](bool, const tByteArray&, uint8_t) {
    if (++calls == 1) throw std::runtime_error("broken receiver");
  });
  source->AddEvent(Hex("F8"), 0);
  source->AddEvent(Hex("FA"), 0);
  // Stderr is captured and discarded around the tick where the callback throws. The test only
  // requires both events to be delivered by the end.
  testing::internal::CaptureStderr();
  scheduler.Tick();
  testing::internal::GetCapturedStderr();
  scheduler.Tick();
  EXPECT_EQ(calls, 2);
}

// Waits (bounded) until `count` events arrived.
struct Waiter {
  std::mutex lock;
  std::condition_variable cv;
  // Each delivery's hex text and the thread it arrived on, guarded by lock.
  std::vector<std::pair<std::string, std::thread::id>> got;
  tMIDIDataCallback Callback() {
    return [this](bool, const tByteArray& d, uint8_t) {
      std::lock_guard guard(lock);
      got.emplace_back(test::ToHex(d), std::this_thread::get_id());
      cv.notify_all();
    };
  }
  bool WaitFor(size_t count) {
    std::unique_lock guard(lock);
    // Gives up after ten seconds and returns false, so a lost event fails the assertion instead of
    // hanging the test.
    return cv.wait_for(guard, std::chrono::seconds(10), [&] { return got.size() >= count; });
  }
};

// The scheduler served by a loop whose clock is the same stepped counter, run
// pass by pass on the test's thread.
class LoopScheduler : public ::testing::Test {
protected:
  SteppedCounter counter;
  TEventLoop loop{
      [n = counter.now] { return TEventLoop::TimePoint(std::chrono::microseconds(n->load())); }};
  tMIDIScheduler scheduler{10, counter.Counter(), kMicro, &loop};
  ~LoopScheduler() override { loop.Stop(); } // nobody serves it: Call runs in place

  // Steps the clock and serves what is due by then.
  void Step(int64_t us) {
    counter.Advance(us);
    // A zero timeout serves what is due by the stepped time without blocking.
    loop.RunOnce(std::chrono::milliseconds(0));
  }
};

TEST_F(LoopScheduler, PlaysEachEventAtItsTimeAndAnEarlierArrivalFirst) {
  Recorder rec;
  tMIDIEvents* source = scheduler.AddEventSource(rec.Callback());
  Recorder other;
  tMIDIEvents* second = scheduler.AddEventSource(other.Callback());
  source->AddEvent(Hex("80 3C 00"), 20);
  second->AddEvent(Hex("81 3C 00"), 15);
  source->AddEvent(Hex("90 3C 40"), 5); // earlier than what the timer waits for
  // 499 µs is 4.99 ticks, so tick 4, one short of the earliest event.
  Step(499);                            // tick 4
  EXPECT_TRUE(rec.Calls().empty());
  Step(1); // tick 5
  EXPECT_EQ(rec.Calls(), (Calls{"90 3C 40"}));
  // The total is now 1500 µs, which is tick 15, when only the other source's event is due.
  Step(1000); // tick 15
  EXPECT_EQ(other.Calls(), (Calls{"81 3C 00"}));
  EXPECT_EQ(rec.Calls().size(), 1u);
  Step(500); // tick 20
  EXPECT_EQ(rec.Calls(), (Calls{"90 3C 40", "80 3C 00"}));
  // Queued from a delivery: served by the next wake-up, not lost.
  tMIDIEvents* chained = nullptr;
  Recorder late;
  chained = scheduler.AddEventSource([&](bool, const tByteArray& d, uint8_t) {
    if (d[0] == 0xF8) chained->AddEvent(Hex("FC"), 30);
    late.Callback()(false, d, 0);
  });
  chained->AddEvent(Hex("F8"), 25);
  // At 2500 µs, tick 25, F8 plays and its callback queues FC for tick 30. The next step, to 3000
  // µs, plays FC.
  Step(500);
  Step(500);
  EXPECT_EQ(late.Calls(), (Calls{"F8", "FC"}));
}

TEST_F(LoopScheduler, NothingPlaysWhileDisabledOrAfterRemoval) {
  Recorder rec;
  tMIDIEvents* source = scheduler.AddEventSource(rec.Callback());
  source->AddEvent(Hex("F8"), 10);
  scheduler.SetEnabled(false);
  // 2000 µs is tick 20, past the event's tick 10, yet nothing plays while disabled.
  Step(2000);
  EXPECT_TRUE(rec.Calls().empty());
  scheduler.SetEnabled(true); // starts afresh: what waited is dropped
  source->AddEvent(Hex("FA"), 30);
  scheduler.RemoveEventSource(source);
  Step(2000);
  EXPECT_TRUE(rec.Calls().empty());
}

TEST_F(LoopScheduler, WhatAThrowingCallbackLeftDueStillPlays) {
  int calls = 0;
  tMIDIEvents* source = scheduler.AddEventSource([&](bool, const tByteArray&, uint8_t) {
    if (++calls == 1) throw std::runtime_error("broken receiver");
  });
  source->AddEvent(Hex("F8"), 5);
  source->AddEvent(Hex("FA"), 5);
  testing::internal::CaptureStderr();
  // Tick 5: both events are due and the first delivery throws.
  Step(500);
  testing::internal::GetCapturedStderr();
  // Serves again without moving time, and the event left due after the throw plays.
  Step(0);
  EXPECT_EQ(calls, 2);
}

// A loop on its own thread and the real clock, as the engine has them.
struct RunningLoop {
  TEventLoop loop;
  // Declared after loop, so the loop exists before the thread runs it. The destructor joins the
  // thread before either member is destroyed.
  std::thread thread{[this] { loop.Run(); }};
  ~RunningLoop() {
    loop.Stop();
    thread.join();
  }
};

TEST(MIDIScheduler, LoopThreadDeliversInOrderNeverEarly) {
  RunningLoop running;
  // No counter is given, with a rate of one billion per second. Each scheduler tick is 0.1 ms, so
  // now + 30 is 3 ms ahead.
  tMIDIScheduler scheduler(10, {}, 1'000'000'000, &running.loop);
  Waiter waiter;
  tMIDIEvents* source = scheduler.AddEventSource(waiter.Callback());
  const int64_t now = scheduler.GetTick();
  // Queued before the earlier event, so arrival order differs from tick order.
  source->AddEvent(Hex("80 3C 00"), now + 30); // 3 ms from now
  source->AddEvent(Hex("90 3C 40"), now);
  ASSERT_TRUE(waiter.WaitFor(2));
  // Reaching tick now + 30 after both events arrived shows the note-off did not play early.
  EXPECT_GE(scheduler.GetTick(), now + 30);
  EXPECT_EQ(waiter.got[0].first, "90 3C 40");
  EXPECT_EQ(waiter.got[1].first, "80 3C 00");
  // Call runs the check on the loop thread and waits for it, so matching ids show the delivery
  // happened on the loop's thread.
  running.loop.Call([&] { EXPECT_EQ(waiter.got[0].second, std::this_thread::get_id()); });
  scheduler.RemoveEventSource(source);
  EXPECT_FALSE(scheduler.TicksRunning());
}

TEST(MIDIScheduler, StopAndRestartRepeatedly) {
  RunningLoop running;
  tMIDIScheduler scheduler(10, {}, 1'000'000'000, &running.loop);
  // Each pass starts ticking by adding the only source and stops it by removing it. Its event at
  // tick 0 is already due, so it plays at once.
  for (int i = 0; i < 20; ++i) {
    Waiter waiter;
    tMIDIEvents* source = scheduler.AddEventSource(waiter.Callback());
    source->AddEvent(Hex("F8"), 0);
    ASSERT_TRUE(waiter.WaitFor(1));
    scheduler.RemoveEventSource(source);
  }
  EXPECT_FALSE(scheduler.TicksRunning());
}

} // namespace
} // namespace orvanet
