#include "core/periodic.h"

#include "base/sync.h"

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
    auto next = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
      work(stop);
      next += period;
      auto now = std::chrono::steady_clock::now();
      // A run longer than its period skips the periods it missed instead of running back to back.
      while (next <= now) next += period;
      SleepUntil(stop, next);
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

bool Worker::Post(Task task) {
  std::jthread finished;  // a thread that ran out of work, joined after the lock is released
  std::lock_guard lock(mu_);
  if (stopped_ || waiting_.size() >= capacity_) return false;
  waiting_.push_back(std::move(task));
  if (!running_) {
    running_ = true;
    finished = std::move(thread_);
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  return true;
}

void Worker::run(std::stop_token stop) {
  while (true) {
    Task task;
    {
      std::lock_guard lock(mu_);
      if (waiting_.empty() || stop.stop_requested()) {
        running_ = false;
        return;
      }
      task = std::move(waiting_.front());
      waiting_.pop_front();
    }
    task(stop);
  }
}

void Worker::Stop() {
  std::jthread last;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    waiting_.clear();
    last = std::move(thread_);
  }
  // Destroying a jthread asks it to stop and joins it.
}

}  // namespace qv::core
