#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qv::core {

using Message = std::shared_ptr<const std::string>;

// One subscriber's queue of encoded change-feed messages. Offers never wait: a full queue misses
// the message, so a slow page can never slow the core.
class Queue {
 public:
  static constexpr size_t kCapacity = 64;

  // Returns false when the queue is full and the message was dropped.
  bool Offer(Message m);
  // The oldest message, if any, without waiting.
  std::optional<Message> TryPop();
  // Waits up to `timeout` for a message.
  std::optional<Message> Pop(std::chrono::milliseconds timeout);
  // Called (without the queue's lock) after each accepted offer; must not block.
  void SetWaker(std::function<void()> waker);
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Message> items_;
  std::function<void()> waker_;
};

}  // namespace qv::core
