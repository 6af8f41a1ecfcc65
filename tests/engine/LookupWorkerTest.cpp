#include "engine/LookupWorker.h"

#include <future>
#include <gtest/gtest.h>
#include <thread>

using namespace orvanet;

TEST(LookupWorker, AnswersOnTheLoopOffItsThreadUnlessAbandoned) {
  TEventLoop loop;
  std::thread loopThread([&] { loop.Run(); });
  {
    tLookupWorker worker(loop, 1);
    // Answered: the work ran elsewhere, the answer came on the loop.
    std::promise<bool> answered;
    std::thread::id workedOn;
    auto first = worker.Start([&] { workedOn = std::this_thread::get_id(); },
                              [&] { answered.set_value(loop.InLoop()); });
    EXPECT_TRUE(answered.get_future().get());
    EXPECT_NE(workedOn, loopThread.get_id());

    // Abandoned while blocked: the cancel function frees it, no answer comes.
    std::promise<void> started, release;
    bool abandonedAnswered = false;
    auto second = worker.Start(
        [&] {
          started.set_value();
          release.get_future().wait();
        },
        [&] { abandonedAnswered = true; }, [&] { release.set_value(); });
    started.get_future().wait();
    loop.Call([&] { second.reset(); });
    // One worker thread: this answer is posted after the abandoned one's.
    std::promise<void> third;
    auto last = worker.Start([] {}, [&] { third.set_value(); });
    third.get_future().wait();
    EXPECT_FALSE(abandonedAnswered);
    loop.Call([&] { first.reset(), last.reset(); });
  }
  loop.Stop();
  loopThread.join();
}
