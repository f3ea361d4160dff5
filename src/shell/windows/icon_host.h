#pragma once

// The program's one icon in the notification area, shared by the tray menu and by notifications
// shown as balloons from it. A thread of its own owns the icon's hidden window and serves its
// messages; everything here may be called from any thread.

#include <windows.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::shell::win {

struct IconEvents {
  std::function<void()> left_click;
  // Runs on the icon's thread with its window, to show a menu there.
  std::function<void(HWND)> menu;
};

class IconHost {
 public:
  static IconHost& Get();

  // Adds the icon (or updates it) with this picture, tooltip and events. False when the shell
  // refused it.
  bool Show(std::string_view png, std::string_view tooltip, IconEvents events);
  // Takes the icon away; its events end with it.
  void Remove();
  // A balloon from the icon, adding the icon first when it is not there. False when the shell
  // refused it. A click on the balloon runs `on_click`.
  bool Balloon(std::string_view title, std::string_view text, std::function<void()> on_click);

  // Runs `fn` on the icon's thread and returns once it has run.
  void Call(const std::function<void()>& fn);

 private:
  IconHost();
  static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT handle(UINT msg, WPARAM wp, LPARAM lp);
  bool addLocked();  // on the icon's thread

  HWND hwnd_ = nullptr;
  UINT taskbar_created_ = 0;
  // Only on the icon's thread.
  bool shown_ = false;
  HICON icon_ = nullptr;
  std::wstring tooltip_ = L"Quarry Vane";
  IconEvents events_;
  std::function<void()> balloon_click_;
};

// A picture for the icon from PNG bytes; the system's default program icon when they do not decode.
HICON IconFromPng(std::string_view png, int size);

}  // namespace qv::shell::win
