#pragma once

// The web view inside the program's window: the system's WebView2 engine where it is installed.

#include <windows.h>

#include <memory>

#include "shell/native.h"

namespace qv::shell::win {

class WebView {
 public:
  // A web view filling `hwnd` that shows the loader page; none when the system has no engine for it
  // (the caller then opens the map in the browser). Called on the window's thread.
  static std::unique_ptr<WebView> Create(HWND hwnd, const NativeOptions& options);
  virtual ~WebView() = default;
  // Follows the window's size.
  virtual void Fit() = 0;
};

}  // namespace qv::shell::win
