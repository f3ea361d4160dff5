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

namespace qv::core {

TaskGroup::~TaskGroup() { StopAll(); }

void TaskGroup::Spawn(std::function<void(std::stop_token)> work) {
  std::list<Task> finished;
  std::lock_guard lock(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      finished.splice(finished.end(), tasks_, it++);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::jthread([work = std::move(work), done](std::stop_token stop) {
                          work(stop);
                          done->store(true);
                        }),
                        done});
  // `finished` was declared before the lock, so those threads are joined after it is released.
}

void TaskGroup::StopAll() {
  std::list<Task> all;
  {
    std::lock_guard lock(mu_);
    all.swap(tasks_);
  }
  for (auto& t : all) t.thread.request_stop();
  all.clear();
}

}  // namespace qv::core
