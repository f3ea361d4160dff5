#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <thread>

#include "base/sync.h"

namespace qv::core {

// A stop token that fires when `outer` does or when `limit` has passed, whichever comes first.
// Keep the object alive while the work runs.
class Deadline {
 public:
  Deadline(std::stop_token outer, std::chrono::milliseconds limit)
      : forward_(outer, [this] { source_.request_stop(); }), timer_([this, limit](std::stop_token done) {
          if (SleepFor(done, limit)) source_.request_stop();
        }) {}

  std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
  std::stop_callback<std::function<void()>> forward_;
  std::jthread timer_;  // last: stopped and joined first, while source_ still lives
};

}  // namespace qv::core
