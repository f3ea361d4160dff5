// The tray through Shell_NotifyIcon: the icon's thread shows the menu; every entry's action runs on
// a task of its own so a slow one never holds the menu.
#include "shell/tray.h"

#include <atomic>

#include "base/tasks.h"
#include "shell/windows/icon_host.h"
#include "sys/windows/win.h"

namespace qv::shell {

struct Tray::State {
  Menu menu;
  std::atomic<bool> quitting{false};
  std::atomic<bool> started{false};
  TaskSet tasks;
};

namespace {

enum Entry : UINT { kOpen = 1, kMini, kDiagnose, kQuit };

void Run(Tray::State& s, Entry e) {
  // The first quit wins; nothing runs after it.
  if (s.quitting.load()) return;
  switch (e) {
    case kOpen:
      s.tasks.Launch(s.menu.Open);
      break;
    case kMini:
      s.tasks.Launch(s.menu.Mini);
      break;
    case kDiagnose:
      s.tasks.Launch(s.menu.Diagnose);
      break;
    case kQuit:
      if (!s.quitting.exchange(true)) s.tasks.Launch(s.menu.Quit);
      break;
  }
}

}  // namespace

Tray::Tray() : state_(std::make_shared<State>()) {}

Tray::~Tray() {
  Stop();
  state_->tasks.JoinAll();
}

void Tray::Start(const std::filesystem::path&, std::string_view icon_png, Menu menu) {
  state_->menu = std::move(menu);
  state_->started = true;
  std::weak_ptr<State> weak = state_;
  win::IconEvents events;
  events.left_click = [weak] {
    if (auto s = weak.lock()) Run(*s, kOpen);
  };
  events.menu = [weak](HWND hwnd) {
    auto s = weak.lock();
    if (!s) return;
    HMENU m = ::CreatePopupMenu();
    ::AppendMenuW(m, MF_STRING, kOpen, L"Open map");
    ::AppendMenuW(m, MF_STRING, kMini, L"Mini-map");
    ::AppendMenuW(m, MF_STRING, kDiagnose, L"Something wrong? Diagnose");
    ::AppendMenuW(m, MF_SEPARATOR, 0, nullptr);
    ::AppendMenuW(m, MF_STRING, kQuit, L"Quit Quarry Vane");
    POINT at;
    ::GetCursorPos(&at);
    // Without the window in front, the menu would not close when the user clicks elsewhere.
    ::SetForegroundWindow(hwnd);
    UINT chosen =
        ::TrackPopupMenu(m, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, at.x, at.y, 0, hwnd, nullptr);
    ::PostMessageW(hwnd, WM_NULL, 0, 0);
    ::DestroyMenu(m);
    if (chosen) Run(*s, static_cast<Entry>(chosen));
  };
  win::IconHost::Get().Show(icon_png, "Quarry Vane", std::move(events));
}

void Tray::Stop() {
  if (state_->started.exchange(false)) win::IconHost::Get().Remove();
}

}  // namespace qv::shell
