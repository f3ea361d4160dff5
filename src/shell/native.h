#pragma once

// The platform's side of the window: one implementation per desktop (GTK and WebKitGTK on Linux).
// Every operation may be called from any thread and runs on the window's own thread; once the
// window has ended they do nothing.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "shell/window.h"

namespace qv::shell {

struct NativeOptions {
  std::string title;
  Rect size;  // width and height at start
  Rect min_size{0, 0, 320, 260};
  bool start_hidden = false;
  std::filesystem::path web_data_dir;
  // The page address the loader asks for; empty while the local server is not known yet.
  std::function<std::string()> address;
  // Called on the window's thread: once the window exists, and when the user closes it (true lets
  // it close).
  std::function<void()> on_startup;
  std::function<bool()> before_close;
  std::function<void()> on_end;  // after the loop has ended
};

class Native {
 public:
  static std::unique_ptr<Native> New();
  virtual ~Native() = default;

  // Starts the window's thread; returns once the window exists, or with the reason it cannot.
  virtual Status Start(NativeOptions options) = 0;
  // Returns once the window's loop has ended.
  virtual void Join() = 0;
  virtual void Post(std::function<void()> work) = 0;

  virtual Rect Geometry() = 0;  // outer position, inner size
  virtual bool Maximized() = 0;
  virtual void Resize(int w, int h) = 0;
  virtual void Move(int x, int y) = 0;
  // Centres a window of this size on its monitor's work area.
  virtual void Center(int w, int h) = 0;
  virtual void Maximize(bool on) = 0;
  virtual void KeepAbove(bool on) = 0;
  // The work area of the monitor the window is on.
  virtual Rect CurrentScreen() = 0;
  virtual bool OnScreen(int x, int y) = 0;
  // Shows the window, undoes a minimise and gives it the focus.
  virtual void Present() = 0;
  virtual void Hide() = 0;
  virtual std::string PickFolder(const std::string& title) = 0;
  // Ends the window's loop.
  virtual void Close() = 0;

  // The process that owns the window in front, or 0 when the desktop cannot tell.
  virtual int64_t ForegroundPid() = 0;
  // Shows the window directly behind the window in front, without taking the focus.
  virtual void ShowBehindForeground() = 0;
  // Shows the window as a `size` square at the top right of a monitor other than the one of the
  // window in front (that one when there is no other), above other windows, without taking the focus.
  virtual void ShowMiniQuiet(int size) = 0;
};

}  // namespace qv::shell
