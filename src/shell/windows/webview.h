#pragma once

// The web view inside the program's window: the system's WebView2 engine where it is installed.

#include <windows.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "shell/native.h"

namespace qv::shell::win {

// Where the engine's own library lives.
struct Runtime {
  std::filesystem::path dll;  // ...\<version>\EBWebView\x64\EmbeddedBrowserWebView.dll
  std::string version;        // empty for a fixed-version copy
  bool fixed = false;         // named by WEBVIEW2_BROWSER_EXECUTABLE_FOLDER
};

// The engine to use: a fixed-version copy named by WEBVIEW2_BROWSER_EXECUTABLE_FOLDER when that is
// set, otherwise the newest installed runtime the update service recorded (per machine, 32- and
// 64-bit registry views, then per user). When a recorded version's folder lacks the library (an
// update half done), the newest version folder beside it that has one.
Result<Runtime> FindRuntime();

// The path a request for the window's start page asks for ("/qv-url.js" for its address script
// with any query), or none for any other address.
std::optional<std::string> LoaderPath(std::wstring_view uri);

// Whether the window shows `uri` itself: its start page, blank frames and pages of the local page's
// origin (`page` is the local page's address) only. Anything else goes to the browser or nowhere.
bool ShownInWindow(std::wstring_view uri, std::string_view page);

class WebView {
 public:
  // Starts a web view filling `hwnd` that shows the loader page. It appears once the engine has
  // started, which takes a moment; until then the window shows its own background. An error when
  // the engine cannot be started at all; when it fails later, `failed` is called on the window's
  // thread with the reason (once), and the web view stays empty.
  // Called on the window's thread, which must be in a single-threaded apartment and run a message
  // loop.
  static Result<std::unique_ptr<WebView>> Create(HWND hwnd, const NativeOptions& options,
                                                 std::function<void(std::string)> failed);
  virtual ~WebView() = default;
  // Follows the window's size.
  virtual void Fit() = 0;
  // Tells the engine the window moved, so its pop-ups (menus, lists) open in the right place.
  virtual void Moved() = 0;
  // Gives the page the keyboard.
  virtual void Focus() = 0;
};

}  // namespace qv::shell::win
