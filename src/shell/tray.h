#pragma once

// The tray icon and its menu: the program's sign of life while its window is closed.

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

namespace qv::shell {

// What the tray's entries do; any may be absent.
struct Menu {
  std::function<void()> Open;
  std::function<void()> Mini;
  std::function<void()> Diagnose;
  std::function<void()> Quit;
};

// The tray lives on the program's GTK main loop, the one the window runs: Start queues the tray's
// making on the default main context and returns at once, and the thread that runs that loop (having
// called gtk_init) makes and serves it. Each entry's action runs on a task of its own; the first
// click on "Quit Quarry Vane" quits, and nothing runs after it.
class Tray {
 public:
  Tray();
  // Removes the icon if the loop still runs, and waits for the actions still running.
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // `icon_png` is the icon's picture; where the desktop's tray reads pictures from files, it is
  // written to "tray-icon.png" in `dir`.
  void Start(const std::filesystem::path& dir, std::string_view icon_png, Menu menu);
  // Takes the icon away (the window's quit). Safe on any thread, and more than once.
  void Stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qv::shell
