#pragma once

// The program's own window: the map page in a native window with a web view, in a full mode that
// remembers its size and place and a small always-on-top mini mode. Closing it hides it; quitting
// stops the program and may start a newer program file in its place.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "core/window.h"
#include "detect/detect.h"

namespace qv::config {
class Store;
struct Settings;
}  // namespace qv::config
namespace qv::core {
class Core;
}
namespace qv::sys {
class Lock;
}

namespace qv::shell {

class Native;

struct WindowOptions {
  std::string title = "Quarry Vane";
  bool start_hidden = false;
  std::filesystem::path web_data_dir;  // the web view's own storage and cache
  std::vector<std::string> args;       // the program's own arguments, for the start of a newer version
  // The game's program: while its window is in front, ShowQuiet leaves it the focus.
  std::string game_process = detect::kGameProcess;
  // Called on the window's thread once its loop has ended.
  std::function<void()> on_end;
  // Ends the process when the window does not close in time; replaced by tests.
  std::function<void()> exit_process;
  std::chrono::milliseconds ready_wait{10000};
  std::chrono::milliseconds quit_fallback{3000};
};

// A window position and size in desktop pixels.
struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

inline constexpr Rect kMiniSize{0, 0, 380, 380};
inline constexpr int kMinSavedW = 640, kMinSavedH = 420;
inline constexpr int kDefaultW = 1280, kDefaultH = 800;

// The full window's size at start and when leaving mini mode: the saved one when it was saved and
// is not below 640 × 420, else 1280 × 800.
Rect SavedSize(const config::Settings& s);
// What a restarted program is given: `args` without the minimized option and without links (they
// were handled already), with "--minimized" added when the window was hidden.
std::vector<std::string> relaunchArgs(const std::vector<std::string>& args, bool visible);

// The window. Operations may be called from any thread; before the window has started they wait
// for it (up to `ready_wait`) and then do nothing.
class App final : public core::Window {
 public:
  App(WindowOptions options, config::Store* settings, sys::Lock* lock);
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Set once the core and the page address exist.
  void SetCore(core::Core* core);
  void SetURL(std::string url);
  // What the quit stops before the window closes (tray, core, local server); runs on a task of its own.
  void SetStop(std::function<void()> stop);
  std::string LocalURL();

  // Opens the window on a thread of its own. Fails when there is no desktop to open it on.
  Status Start();
  // Returns once the window's loop has ended (after Quit).
  void Wait();
  // Whether the window has started (it may be hidden).
  bool Ready();
  // Runs `work` on the window's thread, where every toolkit call of the program belongs (the tray's
  // menu too). Dropped once the window has ended.
  void Post(std::function<void()> work);

  void Hide() override;
  std::string PickFolder(const std::string& title) override;
  void Quit() override;
  void Show(const std::string& mode) override;
  void ShowQuiet(const std::string& mode) override;
  void SwitchVersion(const std::string& exe) override;
  bool Visible() override;

  std::string Mode();

  // The program file to start in this one's place, after the window has ended. Cancels the quit's
  // fall-back; when that has already fired it is ending the process, and this never returns.
  struct Switch {
    std::string exe;
    std::vector<std::string> args;
  };
  std::optional<Switch> TakeSwitch();

 private:
  friend class Native;
  // Callbacks from the window's thread.
  void startup();
  bool beforeClose();  // true lets the window close

  bool context();  // waits for the window; false when it never started
  void saveWindow();
  void restoreWindow();
  bool claimFinish();  // true for the one caller that may run finish
  void finish();
  void publishMode(const std::string& mode);

  const WindowOptions options_;
  config::Store* const settings_;
  std::unique_ptr<Native> native_;

  Mutex mu_;
  std::condition_variable_any ready_cv_;
  sys::Lock* lock_ QV_GUARDED_BY(mu_);
  core::Core* core_ QV_GUARDED_BY(mu_) = nullptr;
  std::string url_ QV_GUARDED_BY(mu_);
  std::string mode_ QV_GUARDED_BY(mu_) = "full";
  bool quitting_ QV_GUARDED_BY(mu_) = false;
  bool ready_ QV_GUARDED_BY(mu_) = false;
  bool failed_ QV_GUARDED_BY(mu_) = false;  // the window could not start: nothing waits for it
  std::function<void()> stop_ QV_GUARDED_BY(mu_);
  bool visible_ QV_GUARDED_BY(mu_);
  std::string switch_exe_ QV_GUARDED_BY(mu_);
  std::vector<std::string> switch_args_ QV_GUARDED_BY(mu_);
  enum class Timer { kIdle, kArmed, kFired, kCancelled };
  Timer timer_ QV_GUARDED_BY(mu_) = Timer::kIdle;
  std::jthread quit_timer_;  // set once under mu_ by Quit
  std::jthread quit_task_;   // set once under mu_ by Quit
};

}  // namespace qv::shell
