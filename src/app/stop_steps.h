#pragma once

#include <chrono>
#include <condition_variable>
#include <stop_token>
#include <string>
#include <thread>

#include "base/log.h"
#include "base/sync.h"

namespace qv::app {

// The steps of the program's stop, named as it enters each. A step that has taken longer than
// `patience` is written to the log once, so a stop that hangs says where it hangs; a quick stop
// writes nothing.
class StopSteps {
 public:
  explicit StopSteps(std::chrono::milliseconds patience = std::chrono::seconds(5))
      : patience_(patience), thread_([this](std::stop_token stop) { watch(stop); }) {}
  ~StopSteps() {
    thread_.request_stop();
    cv_.notify_all();
  }
  StopSteps(const StopSteps&) = delete;
  StopSteps& operator=(const StopSteps&) = delete;

  void Enter(const char* step) {
    {
      MutexLock hold(mu_);
      step_ = step;
      ++entered_;
    }
    cv_.notify_all();
  }

 private:
  void watch(std::stop_token stop) {
    MutexLock hold(mu_);
    while (!stop.stop_requested()) {
      if (!step_) {
        cv_.wait(mu_, stop, [&]() QV_REQUIRES(mu_) { return step_ != nullptr; });
        continue;
      }
      uint64_t seen = entered_;
      if (cv_.wait_for(mu_, stop, patience_, [&]() QV_REQUIRES(mu_) { return entered_ != seen; })) continue;
      if (stop.stop_requested()) return;
      log::Write("stop: still in \"{}\" after {:.1f} s", step_,
                 std::chrono::duration<double>(patience_).count());
      // Once per step: the next word comes when the stop moves on.
      cv_.wait(mu_, stop, [&]() QV_REQUIRES(mu_) { return entered_ != seen; });
    }
  }

  const std::chrono::milliseconds patience_;
  Mutex mu_;
  std::condition_variable_any cv_;
  const char* step_ QV_GUARDED_BY(mu_) = nullptr;
  uint64_t entered_ QV_GUARDED_BY(mu_) = 0;
  std::jthread thread_;  // last: it starts once the fields above are set
};

}  // namespace qv::app
