/*
 * Tests TMTTimer, a timer bound to a TMessageLoop that calls its OnTimer handler, with itself as
 * sender, on the thread serving that loop. ServeUntil drives the loop in 5 ms slices for up to ten
 * seconds. The tests cover the default interval, turning the timer off from its handler, and cases
 * that never fire. They also cover handler exceptions reported on stderr, destruction, and the
 * need for a loop on the constructing thread.
 */
#include "midi/MTTimer.h"

#include <chrono>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>

namespace orvanet {
namespace {
using namespace std::chrono_literals;

// Serves `loop` on this thread until `done` holds or ten seconds passed.
template <class Pred> bool ServeUntil(TMessageLoop& loop, Pred done) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < end) loop.RunFor(5ms);
  // Reports done() once more, so a timeout shows as false rather than as a pass.
  return done();
}

TEST(MTTimer, FiresOnTheLoopThreadUntilDisabled) {
  TMessageLoop loop;
  TMTTimer timer(loop, true);
  EXPECT_EQ(timer.Interval(), 1000u);
  int fired = 0;
  std::thread::id where;
  timer.SetInterval(5);
  timer.SetOnTimer([&](TMTTimer& sender) {
    EXPECT_EQ(&sender, &timer);
    where = std::this_thread::get_id();
    if (++fired == 3) sender.SetEnabled(false);
  });
  ASSERT_TRUE(ServeUntil(loop, [&] { return fired >= 3; }));
  EXPECT_EQ(where, std::this_thread::get_id());
  loop.RunFor(30ms);
  EXPECT_EQ(fired, 3);
  EXPECT_FALSE(timer.Enabled());
}

TEST(MTTimer, NeverFiresWithoutHandlerOrWithIntervalZero) {
  TMessageLoop loop;
  int fired = 0;
  // Three timers that must not fire: interval zero, no handler, and created disabled.
  TMTTimer zero(loop, true);
  zero.SetInterval(0);
  zero.SetOnTimer([&](TMTTimer&) { ++fired; });
  TMTTimer noHandler(loop, true);
  noHandler.SetInterval(1);
  TMTTimer disabled(loop, false);
  disabled.SetInterval(1);
  disabled.SetOnTimer([&](TMTTimer&) { ++fired; });
  // A reference timer proves the loop was served long enough.
  int reference = 0;
  TMTTimer ref(loop, true);
  ref.SetInterval(2);
  ref.SetOnTimer([&](TMTTimer&) { ++reference; });
  // Ten fires of the 2-interval reference timer show the loop ran long enough for the others to
  // have fired.
  ASSERT_TRUE(ServeUntil(loop, [&] { return reference >= 10; }));
  EXPECT_EQ(fired, 0);
}

TEST(MTTimer, HandlerExceptionIsReportedAndTimerGoesOn) {
  TMessageLoop loop;
  TMTTimer timer(loop, true);
  timer.SetInterval(2);
  int fired = 0;
  timer.SetOnTimer([&](TMTTimer&) {
    ++fired;
    throw std::runtime_error("housekeeping failed");
  });
  testing::internal::CaptureStderr();
  const bool ok = ServeUntil(loop, [&] { return fired >= 2; });
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ok);
  // The handler's message appears in the report, and fired reaching 2 shows the timer kept running
  // after the throw.
  EXPECT_NE(err.find("TMTTimer.WndProc exception: housekeeping failed"), std::string::npos);
}

TEST(MTTimer, DestroyedTimerNeverFires) {
  TMessageLoop loop;
  int fired = 0;
  {
    TMTTimer timer(loop, true);
    timer.SetInterval(1);
    timer.SetOnTimer([&](TMTTimer&) { ++fired; });
  }
  // The timer was destroyed with an interval pending, and serving the loop afterwards calls
  // nothing.
  loop.RunFor(20ms);
  EXPECT_EQ(fired, 0);
}

TEST(MTTimer, NeedsALoopOnTheCallingThread) {
  // Without a loop argument, the constructor uses the calling thread's loop and throws
  // std::logic_error when there is none.
  EXPECT_THROW(TMTTimer timer(true), std::logic_error);
  TMessageLoop loop;
  bool made = false;
  loop.Post([&] {
    // Runs inside the loop, so this thread has a loop and construction succeeds.
    TMTTimer timer(true);
    made = true;
  });
  loop.RunFor(10ms);
  EXPECT_TRUE(made);
}

} // namespace
} // namespace orvanet
