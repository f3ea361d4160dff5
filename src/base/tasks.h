#pragma once

// Work started on a thread of its own each time, so a slow piece never holds up the next, and all
// of it waited for at the end, so none outlives what it uses.

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace qv {

class TaskSet {
 public:
  TaskSet() = default;
  ~TaskSet() { JoinAll(); }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Runs `fn` (nothing when empty) on a new thread.
  void Launch(std::function<void()> fn) {
    if (!fn) return;
    std::lock_guard lock(mu_);
    // Threads that have finished are joined as new ones start, so the list stays short.
    for (auto it = list_.begin(); it != list_.end();) it = it->done->load() ? list_.erase(it) : std::next(it);
    auto done = std::make_shared<std::atomic<bool>>(false);
    list_.push_back({std::jthread([fn = std::move(fn), done] {
                       fn();
                       done->store(true);
                     }),
                     done});
  }

  // Waits for everything launched so far. A task that itself calls this is not waited for: it
  // cannot wait for its own end.
  void JoinAll() {
    std::list<Entry> all;
    {
      std::lock_guard lock(mu_);
      all.swap(list_);
    }
    for (auto& e : all) {
      if (e.thread.get_id() == std::this_thread::get_id()) e.thread.detach();
    }
  }

 private:
  struct Entry {
    std::jthread thread;  // joined when the entry goes
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Entry> list_;
};

}  // namespace qv
