#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <stop_token>
#include <thread>

#include "base/sync.h"

namespace qv::app {

// One task that runs queued work in order, off the threads that asked for it (the web server's
// request tasks must answer at once). Stopping ends the current job's sleeps and drops the rest.
class Background {
 public:
  using Job = std::function<void(std::stop_token)>;

  Background() : thread_([this](std::stop_token stop) { Loop(stop); }) {}
  ~Background() { Stop(); }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  void Post(Job job) {
    {
      MutexLock hold(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

  void Stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Loop(std::stop_token stop) {
    while (true) {
      Job job;
      {
        MutexLock hold(mu_);
        if (!cv_.wait(mu_, stop, [&] { return !jobs_.empty(); })) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job(stop);
    }
  }

  Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Job> jobs_;  // guarded by mu_
  std::jthread thread_;   // last: starts after the fields above exist
};

// A one-shot signal: raised once, waited on by any number of tasks.
class Signal {
 public:
  void Raise() {
    {
      MutexLock hold(mu_);
      raised_ = true;
    }
    cv_.notify_all();
  }
  // False when `stop` ended the wait first.
  bool Wait(std::stop_token stop) {
    MutexLock hold(mu_);
    return cv_.wait(mu_, stop, [&] { return raised_; });
  }

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  bool raised_ = false;  // guarded by mu_
};

}  // namespace qv::app
