/*
 * Hands messages from offering threads to readers through one deque guarded by mu_. An accepted
 * offer notifies a waiting Pop, then runs the waker for a reader that waits elsewhere.
 */
#include "core/feed.h"

namespace qv::core {

bool Queue::Offer(Message m) {
  std::function<void()> waker;
  {
    std::lock_guard lock(mu_);
    if (items_.size() >= kCapacity) return false;
    items_.push_back(std::move(m));
    // Copied under the lock and run after it: a waker that called TryPop with mu_ held would lock
    // it twice.
    waker = waker_;
  }
  cv_.notify_one();
  if (waker) waker();
  return true;
}

std::optional<Message> Queue::TryPop() {
  std::lock_guard lock(mu_);
  if (items_.empty()) return std::nullopt;
  Message m = std::move(items_.front());
  items_.pop_front();
  return m;
}

std::optional<Message> Queue::Pop(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return std::nullopt;
  Message m = std::move(items_.front());
  items_.pop_front();
  return m;
}

void Queue::SetWaker(std::function<void()> waker) {
  std::lock_guard lock(mu_);
  waker_ = std::move(waker);
}

size_t Queue::Size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

}  // namespace qv::core
