#include "core/periodic.h"

namespace qv::core {

Periodic::~Periodic() {
  for (auto& t : threads_) t.request_stop();
  threads_.clear();  // joins
}

void Periodic::Add(std::chrono::milliseconds period, Work work) {
  {
    std::lock_guard lock(mu_);
    ++running_;
  }
  threads_.emplace_back([this, period, work = std::move(work)](std::stop_token stop) {
    std::mutex wait_mu;
    std::condition_variable_any wait_cv;
    auto next = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
      work(stop);
      next += period;
      auto now = std::chrono::steady_clock::now();
      // A run longer than its period skips the periods it missed instead of running back to back.
      while (next <= now) next += period;
      std::unique_lock lock(wait_mu);
      wait_cv.wait_until(lock, stop, next, [] { return false; });
    }
    std::lock_guard lock(mu_);
    --running_;
    cv_.notify_all();
  });
}

bool Periodic::Stop(std::chrono::milliseconds budget) {
  for (auto& t : threads_) t.request_stop();
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, budget, [&] { return running_ == 0; });
}

}  // namespace qv::core
