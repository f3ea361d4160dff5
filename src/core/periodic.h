#pragma once

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <string>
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

}  // namespace qv::core

namespace qv::core {

// Work started for one occasion (a reload, a file move) on a thread of its own. Finished threads are
// reaped as new ones start; the rest are asked to stop and joined when the group goes away.
class TaskGroup {
 public:
  ~TaskGroup();
  void Spawn(std::function<void(std::stop_token)> work);
  // Asks every running task to stop and waits for all of them.
  void StopAll();

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace qv::core
