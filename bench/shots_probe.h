// Raw inotify on one folder: when each file name was first announced. The floor against which the
// screenshot watcher's latency (and later the whole screenshot-to-event road) is measured.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace qv::bench {

class InotifyProbe {
 public:
  using Steady = std::chrono::steady_clock;

  explicit InotifyProbe(const std::filesystem::path& folder) {
    fd_ = inotify_init1(IN_CLOEXEC);
    wake_ = eventfd(0, EFD_CLOEXEC);
    inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO);
    thread_ = std::thread([this] { Run(); });
  }
  ~InotifyProbe() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = write(wake_, &one, sizeof one);
    thread_.join();
    close(fd_);
    close(wake_);
  }

  // When `name` was first announced, waiting up to `timeout` for it.
  std::optional<Steady::time_point> WaitFor(const std::string& name, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return seen_.contains(name); })) return std::nullopt;
    return seen_[name];
  }

 private:
  void Run() {
    alignas(inotify_event) char buf[65536];
    pollfd fds[2] = {{.fd = fd_, .events = POLLIN}, {.fd = wake_, .events = POLLIN}};
    while (poll(fds, 2, -1) >= 0 && !(fds[1].revents & POLLIN)) {
      ssize_t len = read(fd_, buf, sizeof buf);
      auto now = Steady::now();
      std::lock_guard lock(mu_);
      for (char* p = buf; len > 0 && p < buf + len;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if (ev->len > 0) seen_.try_emplace(ev->name, now);
        p += sizeof(inotify_event) + ev->len;
      }
      cv_.notify_all();
    }
  }

  int fd_, wake_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Steady::time_point> seen_;
};

}  // namespace qv::bench
