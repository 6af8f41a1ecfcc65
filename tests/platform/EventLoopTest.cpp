/*
 * Tests TEventLoop. The tests cover timers ordered by deadline against an injected clock,
 * file-descriptor watches, exceptions in handlers, and Call across threads. They also check that a
 * timer added from another thread wakes the loop, and what Stop leaves behind. tFakeClock lets a
 * test set the time the loop sees, tPipe provides a readable descriptor, and tLoopThread serves a
 * loop on its own thread, stopping and joining it on destruction.
 */
#include "platform/EventLoop.h"

#include <future>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace orvanet;
using namespace std::chrono_literals;

namespace {

struct tFakeClock {
  TEventLoop::TimePoint now{};
  TEventLoop::tNow Source() {
    // Captures this, so the clock must outlive any loop using it; each test declares it first.
    return [this] { return now; };
  }
};

struct tPipe {
  int fds[2] = {-1, -1};
  // EXPECT rather than ASSERT, because gtest's fatal assertions need a void function and this is a
  // constructor.
  tPipe() { EXPECT_EQ(pipe(fds), 0); }
  ~tPipe() {
    close(fds[0]);
    close(fds[1]);
  }
  void Put(char c) { ASSERT_EQ(write(fds[1], &c, 1), 1); }
  char Take() {
    char c = 0;
    EXPECT_EQ(read(fds[0], &c, 1), 1);
    return c;
  }
};

// Runs the loop on a thread of its own for the lifetime of the fixture.
struct tLoopThread {
  TEventLoop loop;
  std::thread thread{[this] { loop.Run(); }};
  ~tLoopThread() {
    loop.Stop();
    thread.join();
  }
};

} // namespace

TEST(EventLoop, TimersFireByTheInjectedClockInDeadlineOrder) {
  tFakeClock clock;
  TEventLoop loop(clock.Source());
  std::string fired;
  const auto t0 = clock.now;
  loop.AddTimer(t0 + 30ms, [&] { fired += 'c'; });
  loop.AddTimer(t0 + 10ms, [&] { fired += 'a'; });
  const auto cancelled = loop.AddTimer(t0 + 20ms, [&] { fired += 'x'; });
  loop.AddTimer(t0 + 20ms, [&] {
    fired += 'b';
    // Due at once, yet served on the next pass, not in this one forever.
    loop.AddTimer(clock.now, [&] { fired += 'n'; });
  });
  loop.CancelTimer(cancelled);
  loop.CancelTimer(cancelled); // spent ids are ignored

  // No deadline has come at t0, so nothing fires.
  loop.RunOnce(0ms);
  EXPECT_EQ(fired, "");
  clock.now = t0 + 20ms;
  loop.RunOnce(0ms);
  // At +20 ms, a (10 ms) and b (20 ms) fire in deadline order and the cancelled x is skipped. The
  // timer b adds for the current time waits for the next pass.
  EXPECT_EQ(fired, "ab");
  loop.RunOnce(0ms);
  EXPECT_EQ(fired, "abn");
  clock.now = t0 + 1h;
  loop.RunOnce(0ms);
  // Moving an hour on leaves only c, at 30 ms, still due.
  EXPECT_EQ(fired, "abnc");
}

TEST(EventLoop, WatchedDescriptorIsServedUntilUnwatched) {
  TEventLoop loop;
  tPipe a, b;
  std::string got;
  ASSERT_TRUE(loop.Watch(a.fds[0], [&] { got += a.Take(); }));
  ASSERT_TRUE(loop.Watch(b.fds[0], [&] {
    got += b.Take();
    loop.Unwatch(a.fds[0]);
  }));
  // Watch returns false for a descriptor that is already watched.
  EXPECT_FALSE(loop.Watch(a.fds[0], [] {})); // watched already
  a.Put('1');
  loop.RunOnce(1000ms);
  EXPECT_EQ(got, "1");
  b.Put('3');
  loop.RunOnce(1000ms);
  a.Put('2');
  loop.RunOnce(0ms);
  // b's handler unwatched a, so the '2' written to a afterwards is not read.
  EXPECT_EQ(got, "13");
  loop.Unwatch(b.fds[0]);
  b.Put('4');
  loop.RunOnce(0ms);
  EXPECT_EQ(got, "13");
}

TEST(EventLoop, ThrowingHandlerDoesNotStopTheLoop) {
  tFakeClock clock;
  TEventLoop loop(clock.Source());
  bool after = false;
  loop.Post([] { throw std::runtime_error("boom"); });
  loop.AddTimer(clock.now, [] { throw std::runtime_error("boom"); });
  loop.Post([&] { after = true; });
  // Both throwing handlers run in this pass, and the post queued after them still runs.
  loop.RunOnce(0ms);
  EXPECT_TRUE(after);
}

TEST(EventLoop, CallRunsOnTheLoopWaitsAndPassesExceptionsOn) {
  tLoopThread t;
  std::thread::id ranOn;
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) t.loop.Post([&, i] { order.push_back(i); });
  t.loop.Call([&] {
    ranOn = std::this_thread::get_id();
    EXPECT_TRUE(t.loop.InLoop());
    // A Call from the loop itself runs at once instead of waiting for itself.
    t.loop.Call([&] { order.push_back(3); });
  });
  EXPECT_EQ(ranOn, t.thread.get_id());
  // The posts made before the Call run first, in order. The nested Call from the loop thread runs
  // at once, adding 3.
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_FALSE(t.loop.InLoop());
  // An exception thrown inside Call is rethrown on the calling thread.
  EXPECT_THROW(t.loop.Call([] { throw std::runtime_error("refused"); }), std::runtime_error);
}

TEST(EventLoop, TimerAddedFromAnotherThreadWakesTheWaitingLoop) {
  tLoopThread t;
  std::promise<std::thread::id> fired;
  t.loop.AddTimer(t.loop.Now() + 1ms, [&] { fired.set_value(std::this_thread::get_id()); });
  // The loop thread is already waiting when the timer is added, so get() returns only if adding
  // the timer wakes it.
  EXPECT_EQ(fired.get_future().get(), t.thread.get_id());
}

TEST(EventLoop, StopRunsWhatWasPostedAndLaterCallsRunInPlace) {
  // Held by pointer so the test can stop and join the thread itself, then give the fixture a
  // thread to join.
  auto t = std::make_unique<tLoopThread>();
  bool posted = false;
  t->loop.Post([&] { posted = true; });
  t->loop.Stop();
  t->thread.join();
  // Work posted before Stop still ran before Run returned.
  EXPECT_TRUE(posted);
  bool called = false;
  t->loop.Call([&] { called = true; }); // nobody serves the loop: no wait
  EXPECT_TRUE(called);
  t->thread = std::thread([] {}); // for the fixture's join
}
