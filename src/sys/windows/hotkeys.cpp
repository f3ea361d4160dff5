// Global hotkeys through RegisterHotKey for no window: Windows posts WM_HOTKEY to the thread that
// registered them, so one thread of the set's own registers, serves and unregisters them.
#include "sys/hotkeys.h"

#include <future>
#include <thread>
#include <utility>

#include "base/tasks.h"
#include "sys/windows/win.h"

namespace qv::sys {

struct Hotkeys::Run {
  std::thread thread;
  DWORD thread_id = 0;
  TaskSet tasks;  // each action on a task of its own, all joined when the set stops
};

Hotkeys::Hotkeys() = default;
Hotkeys::~Hotkeys() { Stop(); }

size_t Hotkeys::Start(std::vector<Hotkey> keys) {
  MutexLock lock(mu_);
  stopLocked();
  auto run = std::make_unique<Run>();
  std::promise<std::pair<DWORD, size_t>> registered;
  auto result = registered.get_future();
  run->thread = std::thread(
      [keys = std::move(keys), tasks = &run->tasks, registered = std::move(registered)]() mutable {
        MSG msg;
        // Gives the thread its message queue before anyone posts to it.
        ::PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
        size_t count = 0;
        for (size_t i = 0; i < keys.size(); ++i) {
          // A combination another program holds fails here and is left out.
          if (::RegisterHotKey(nullptr, static_cast<int>(i + 1), MOD_CONTROL | MOD_SHIFT | MOD_NOREPEAT,
                               keys[i].Key)) {
            ++count;
          }
        }
        registered.set_value({::GetCurrentThreadId(), count});
        while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
          if (msg.message == WM_HOTKEY && msg.wParam >= 1 && msg.wParam <= keys.size()) {
            tasks->Launch(keys[msg.wParam - 1].Fn);
          }
        }
        for (size_t i = 0; i < keys.size(); ++i) ::UnregisterHotKey(nullptr, static_cast<int>(i + 1));
      });
  auto [id, count] = result.get();
  run->thread_id = id;
  run_ = std::move(run);
  return count;
}

void Hotkeys::Stop() {
  MutexLock lock(mu_);
  stopLocked();
}

void Hotkeys::stopLocked() {
  if (!run_) return;
  ::PostThreadMessageW(run_->thread_id, WM_QUIT, 0, 0);
  if (run_->thread.joinable()) run_->thread.join();
  run_->tasks.JoinAll();
  run_.reset();
}

}  // namespace qv::sys
