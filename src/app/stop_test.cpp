// The program's stop reaches a thread through its stop token: the thread's waits (SleepFor, a
// condition variable waiting with the token) must end when it comes, however the two meet.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "app/background.h"
#include "base/sync.h"

namespace qv::app {
namespace {

using namespace std::chrono_literals;

// Runs `round` `n` times on a task of its own; false when a round has not ended within a minute,
// that is when a stop was lost and a thread waits for good.
// The task is let go then, so that the test reports rather than hangs with it.
template <class Round>
bool AllEnd(int n, Round round) {
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  std::thread([n, round, done] {
    for (int i = 0; i < n; ++i) round(i);
    done->set_value();
  }).detach();
  return ended.wait_for(60s) == std::future_status::ready;
}

TEST(Stop, EndsEveryWaitItMeets) {
  // The stop comes before, during and just after the thread starts waiting: a stop callback run on
  // this thread while the waiting one takes it down is the case that can go wrong.
  EXPECT_TRUE(AllEnd(2000, [](int i) {
    std::jthread sleeper([](std::stop_token stop) {
      while (SleepFor(stop, 1h)) {
      }
    });
    std::this_thread::sleep_for(std::chrono::microseconds(i % 7 * 150));
  })) << "a sleeping thread missed its stop";

  EXPECT_TRUE(AllEnd(300, [](int i) {
    Background background;
    background.Post([](std::stop_token stop) { SleepFor(stop, 1h); });
    std::this_thread::sleep_for(std::chrono::microseconds(i % 5 * 200));
    background.Stop();
  })) << "a background task missed its stop";
}

}  // namespace
}  // namespace qv::app
