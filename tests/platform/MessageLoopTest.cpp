/*
 * Checks that TMessageLoop runs tasks posted from another thread in posting order on the thread
 * that called Run, that a timer repeats until its own handler kills it, that a quit request still
 * holds after Run returns, and that a task which throws does not end the loop.
 */
#include "platform/MessageLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace orvanet;
using namespace std::chrono_literals;

TEST(MessageLoop, PostedTasksRunInOrderOnTheLoopThread) {
  TMessageLoop loop;
  std::vector<int> order;
  std::thread::id ranOn;
  std::thread poster([&] {
    for (int i = 0; i < 3; ++i)
      loop.Post([&, i] { order.push_back(i); });
    // Quit is posted last, so Run returns only after the three earlier tasks have run; this task
    // also records which thread the loop used.
    loop.Post([&] {
      ranOn = std::this_thread::get_id();
      EXPECT_EQ(TMessageLoop::Current(), &loop);
      loop.Quit();
    });
  });
  loop.Run();
  poster.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(MessageLoop, TimerRepeatsUntilKilledFromItsHandler) {
  TMessageLoop loop;
  int calls = 0;
  TMessageLoop::TimerId id = 0;
  // id is assigned before Run starts, and the handler captures it by reference, so it holds the
  // real timer id when the handler fires.
  id = loop.SetTimer(1ms, [&] {
    if (++calls == 3) {
      loop.KillTimer(id);
      loop.Post([&] { loop.Quit(); });
    }
  });
  loop.Run();
  EXPECT_EQ(calls, 3);
  EXPECT_FALSE(loop.RunFor(0ms)); // quit stays in force
}

TEST(MessageLoop, KilledTimerNeverFires) {
  TMessageLoop loop;
  std::atomic<int> calls{0};
  auto id = loop.SetTimer(1ms, [&] { ++calls; });
  loop.KillTimer(id);
  loop.RunFor(20ms);
  EXPECT_EQ(calls, 0);
}

TEST(MessageLoop, ThrowingTaskDoesNotStopTheLoop) {
  TMessageLoop loop;
  bool after = false;
  loop.Post([] { throw std::runtime_error("boom"); });
  loop.Post([&] { after = true; });
  // The test relies on RunFor(0ms) running the tasks already queued, and on the exception from the
  // first task being contained.
  loop.RunFor(0ms);
  EXPECT_TRUE(after);
}
