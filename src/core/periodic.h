#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>

namespace qv::core {

// Periodic tasks, each in a thread of its own: the work runs once at once, then again every period.
// Runs of one task never overlap, and periods that pass while the work runs do not pile up.
class Periodic {
 public:
  using Work = std::function<void(std::stop_token)>;

  ~Periodic();
  void Add(std::chrono::milliseconds period, Work work);
  // Asks every task to stop and waits until they have ended, at most `budget`. Returns whether all
  // ended in time; the rest are joined when this object goes away.
  bool Stop(std::chrono::milliseconds budget);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  std::list<std::jthread> threads_;
};

// Work started for one occasion (a reload, a file move, a notification), run one task at a time in
// the order posted, on one thread that exists only while there is work. At most `capacity` tasks
// wait; more are refused rather than piling up threads or memory.
class Worker {
 public:
  using Task = std::function<void(std::stop_token)>;

  explicit Worker(size_t capacity) : capacity_(capacity) {}
  ~Worker() { Stop(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Queues `task`; false when `capacity` tasks wait already or the worker has stopped.
  bool Post(Task task);
  // Drops the waiting tasks, asks the running one to stop and waits for it. Later posts are refused.
  void Stop();

 private:
  void run(std::stop_token stop);

  const size_t capacity_;
  std::mutex mu_;
  std::deque<Task> waiting_;  // guarded by mu_
  bool running_ = false;      // guarded by mu_: the thread is taking tasks
  bool stopped_ = false;      // guarded by mu_
  std::jthread thread_;       // guarded by mu_; the last thread, finished or not
};

}  // namespace qv::core
