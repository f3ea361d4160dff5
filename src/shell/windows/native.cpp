// The window on Windows. A top-level window of its own thread serves every operation; where the
// system has no web view for it (or the engine fails to start), the map page opens in the default
// browser instead and the window stays hidden, leaving the tray as the program's face.
#include "shell/native.h"

#include <windows.h>
// After <windows.h>, which they need.
#include <shellapi.h>
#include <shobjidl.h>

#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "shell/windows/webview.h"
#include "sys/windows/win.h"

namespace qv::shell {
namespace {

constexpr wchar_t kClass[] = L"QuarryVaneWindow";
// The three numbers after this one are taken as well: +1 closes the window, +2 carries a call
// whose sender waits, +3 reports that the web view failed.
constexpr UINT kCallMessage = WM_APP + 10;
constexpr UINT kNoWebViewMessage = kCallMessage + 3;

// Owns the window and its thread. Other threads reach it in two ways: Post queues work and
// returns, while call sends a function and waits for it. Both look at hwnd_ and ended_ under mu_
// first and do nothing before the window exists or after its loop has ended.
class WinNative final : public Native {
 public:
  // Close only posts a request, so the thread has to be joined before the members it uses go away.
  ~WinNative() override {
    Close();
    Join();
  }

  Status Start(NativeOptions options) override {
    // Stored before the thread starts, which then reads the options without a lock.
    options_ = std::move(options);
    std::promise<Status> started;
    auto result = started.get_future();
    thread_ = std::thread([this, started = std::move(started)]() mutable { run(started); });
    auto status = result.get();
    // After a failure run returns without a loop, so this join is short and leaves no joinable
    // thread behind.
    if (!status && thread_.joinable()) thread_.join();
    return status;
  }

  void Join() override {
    // Callbacks run on the window's thread, and a thread cannot join itself, so a call from there
    // returns at once.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

  // One message drains the whole queue, and later ones may find it empty. The lock covers both the
  // check and the push, so run cannot mark the window ended in between and leave work behind.
  void Post(std::function<void()> work) override {
    std::lock_guard lock(mu_);
    if (!hwnd_ || ended_) return;
    queue_.push_back(std::move(work));
    ::PostMessageW(hwnd_, kCallMessage, 0, 0);
  }

  // The position is that of the outer frame, but the size is that of the client area. Move and
  // Resize take the same pair, so a saved window does not grow by its frame each time it is
  // restored. All zeros once the window has ended.
  Rect Geometry() override {
    Rect r;
    call([&] {
      RECT outer{}, inner{};
      ::GetWindowRect(hwnd_, &outer);
      ::GetClientRect(hwnd_, &inner);
      r = {outer.left, outer.top, inner.right - inner.left, inner.bottom - inner.top};
    });
    return r;
  }
  bool Maximized() override {
    bool max = false;
    call([&] { max = ::IsZoomed(hwnd_); });
    return max;
  }
  // The size is meant for the client area and is grown by the frame first. With borders of 8
  // pixels and 31 on top, 640 × 420 becomes {-8, -31, 648, 428}, an outer size of 656 × 459.
  void Resize(int w, int h) override {
    call([&] {
      RECT r{0, 0, w, h};
      ::AdjustWindowRectEx(&r, WS_OVERLAPPEDWINDOW, FALSE, 0);
      ::SetWindowPos(hwnd_, nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    });
  }
  void Move(int x, int y) override {
    call([&] { ::SetWindowPos(hwnd_, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE); });
  }
  // Centres the outer frame in the work area. An outer size of 1296 × 839 on a work area of 1920 ×
  // 1040 at 0,0 lands at x = 312 and y = 100; adding s.x and s.y keeps it on a monitor that does
  // not start at the origin.
  void Center(int w, int h) override {
    Rect s = CurrentScreen();
    call([&] {
      RECT r{0, 0, w, h};
      ::AdjustWindowRectEx(&r, WS_OVERLAPPEDWINDOW, FALSE, 0);
      int ow = r.right - r.left, oh = r.bottom - r.top;
      ::SetWindowPos(hwnd_, nullptr, s.x + (s.w - ow) / 2, s.y + (s.h - oh) / 2, ow, oh,
                     SWP_NOZORDER | SWP_NOACTIVATE);
    });
  }
  void Maximize(bool on) override {
    call([&] {
      // Either show command would bring up a hidden window, so a hidden one is left as it is.
      if (browser_ || !::IsWindowVisible(hwnd_)) return;
      ::ShowWindow(hwnd_, on ? SW_MAXIMIZE : SW_RESTORE);
    });
  }
  void KeepAbove(bool on) override {
    call([&] {
      ::SetWindowPos(hwnd_, on ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
                     SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    });
  }
  // Gives the work area, without the taskbar, of the monitor nearest to the window, even when the
  // window lies off every screen. The starting value is the answer when the window has ended or
  // the monitor cannot be read.
  Rect CurrentScreen() override {
    Rect r{0, 0, 1280, 800};
    call([&] {
      MONITORINFO mi{};
      mi.cbSize = sizeof mi;
      if (::GetMonitorInfoW(::MonitorFromWindow(hwnd_, MONITOR_DEFAULTTONEAREST), &mi)) {
        r = {mi.rcWork.left, mi.rcWork.top, mi.rcWork.right - mi.rcWork.left,
             mi.rcWork.bottom - mi.rcWork.top};
      }
    });
    return r;
  }
  // Needs no window, so it is answered on the caller's thread.
  bool OnScreen(int x, int y) override {
    return ::MonitorFromPoint(POINT{x, y}, MONITOR_DEFAULTTONULL) != nullptr;
  }
  void Present() override {
    call([&] {
      if (browser_) return openBrowser();
      // SW_SHOW alone would leave a minimized window minimized.
      if (::IsIconic(hwnd_)) ::ShowWindow(hwnd_, SW_RESTORE);
      ::ShowWindow(hwnd_, SW_SHOW);
      ::SetForegroundWindow(hwnd_);
    });
  }
  void Hide() override {
    call([&] { ::ShowWindow(hwnd_, SW_HIDE); });
  }
  // Blocks the caller for as long as the dialog is open; an empty result covers cancelling, a
  // failure and an ended window alike.
  std::string PickFolder(const std::string& title) override {
    std::string picked;
    call([&] { picked = pickFolder(title); });
    return picked;
  }
  // The posted message destroys the window without asking before_close, which WM_CLOSE does, so
  // this close cannot be turned into a hide.
  void Close() override {
    std::lock_guard lock(mu_);
    if (hwnd_ && !ended_) ::PostMessageW(hwnd_, kCallMessage + 1, 0, 0);
  }
  int64_t ForegroundPid() override {
    HWND front = ::GetForegroundWindow();
    DWORD pid = 0;
    if (front) ::GetWindowThreadProcessId(front, &pid);
    return pid;
  }
  void ShowBehindForeground() override {
    call([&] {
      // The browser cannot be placed behind the game; the page stays where the user left it.
      if (browser_) return;
      // The window named here is the one ours is placed directly below; with none in front it goes
      // to the top, still without taking the focus.
      HWND front = ::GetForegroundWindow();
      ::SetWindowPos(hwnd_, front ? front : HWND_TOP, 0, 0, 0, 0,
                     SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | SWP_SHOWWINDOW);
    });
  }
  // Prefers a monitor other than the one with the foreground window and falls back to that one
  // when there is no other. The place is the top right corner of the work area: with its right
  // edge at 1920, its top at 0 and a size of 380, x = 1920 - 380 - 20 = 1520 and y = 40.
  void ShowMiniQuiet(int size) override {
    call([&] {
      if (browser_) return;
      HMONITOR game = ::MonitorFromWindow(::GetForegroundWindow(), MONITOR_DEFAULTTOPRIMARY);
      // The enumeration takes a plain function pointer, so the lambda cannot capture; its input
      // and result travel through this struct.
      struct Pick {
        HMONITOR avoid;
        RECT chosen;
        bool other = false;
      } pick{game, {}, false};
      ::EnumDisplayMonitors(
          nullptr, nullptr,
          [](HMONITOR m, HDC, LPRECT, LPARAM lp) -> BOOL {
            auto* p = reinterpret_cast<Pick*>(lp);
            MONITORINFO mi{};
            mi.cbSize = sizeof mi;
            if (m != p->avoid && ::GetMonitorInfoW(m, &mi)) {
              p->chosen = mi.rcWork;
              p->other = true;
              // Stops at the first other monitor, so a third one does not replace it.
              return FALSE;
            }
            return TRUE;
          },
          reinterpret_cast<LPARAM>(&pick));
      if (!pick.other) {
        MONITORINFO mi{};
        mi.cbSize = sizeof mi;
        ::GetMonitorInfoW(game, &mi);
        pick.chosen = mi.rcWork;
      }
      ::SetWindowPos(hwnd_, HWND_TOPMOST, pick.chosen.right - size - 20, pick.chosen.top + 40, size, size,
                     SWP_NOACTIVATE | SWP_SHOWWINDOW);
    });
  }

 private:
  // The whole life of the window's thread. COM is set up first as a single-threaded apartment,
  // which the folder dialog needs, and released last, after the web view is gone.
  void run(std::promise<Status>& started) {
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &WinNative::Proc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    // The page's own background, so the window is the same dark before the web view has drawn.
    wc.hbrBackground = ::CreateSolidBrush(RGB(0x0b, 0x0d, 0x0f));
    wc.hIcon = ::LoadIconW(wc.hInstance, MAKEINTRESOURCEW(1));
    wc.lpszClassName = kClass;
    ::RegisterClassExW(&wc);
    RECT r{0, 0, options_.size.w, options_.size.h};
    ::AdjustWindowRectEx(&r, WS_OVERLAPPEDWINDOW, FALSE, 0);
    HWND hwnd = ::CreateWindowExW(0, kClass, sys::win::Wide(options_.title).c_str(), WS_OVERLAPPEDWINDOW,
                                  CW_USEDEFAULT, CW_USEDEFAULT, r.right - r.left, r.bottom - r.top, nullptr,
                                  nullptr, wc.hInstance, this);
    // Start gets the error and on_end is not called. hwnd_ is still null, so every later Post,
    // Close or call does nothing.
    if (!hwnd) {
      started.set_value(Fail(sys::win::LastErrorText()));
      ::CoUninitialize();
      return;
    }
    {
      std::lock_guard lock(mu_);
      hwnd_ = hwnd;
    }
    // Set before Start gets its answer, because call reads it without the lock.
    thread_id_ = ::GetCurrentThreadId();
    // The engine starts in the background; the window shows its dark background meanwhile.
    auto view = win::WebView::Create(hwnd, options_, [this, hwnd](std::string why) {
      // Only notes the reason and posts a message, so the view is dropped later from the message
      // loop and not inside its own callback.
      no_webview_why_ = std::move(why);
      ::PostMessageW(hwnd, kNoWebViewMessage, 0, 0);
    });
    if (view) {
      webview_ = std::move(*view);
      browser_ = false;
    } else {
      noWebView(view.error().message);
    }
    // Runs before the window is first shown, so size and place can be set unseen. Operations
    // called from it run in place, as the thread's id is already known.
    if (options_.on_startup) options_.on_startup();
    started.set_value({});
    if (!options_.start_hidden) {
      if (browser_) {
        openBrowser();
      } else {
        ::ShowWindow(hwnd, SW_SHOW);
      }
    }
    MSG msg;
    // GetMessageW gives 0 for the quit message and -1 for an error; the comparison ends the loop
    // on both.
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    webview_.reset();
    {
      // Marking the end and emptying the queue under one lock means that no work can slip in
      // afterwards. The lock is let go before on_end, which may therefore call operations; they do
      // nothing by then.
      std::lock_guard lock(mu_);
      ended_ = true;
      queue_.clear();
    }
    if (options_.on_end) options_.on_end();
    ::CoUninitialize();
  }

  static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    // The first message to carry the object's pointer. Any that come earlier find null and get the
    // default handling.
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<WinNative*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    return self ? self->handle(hwnd, msg, wp, lp) : ::DefWindowProcW(hwnd, msg, wp, lp);
  }

  LRESULT handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
      case kCallMessage: {
        // The queue is swapped out and run without the lock, so a piece of work may itself call
        // Post; what it adds comes with a message of its own.
        std::deque<std::function<void()>> work;
        {
          std::lock_guard lock(mu_);
          work.swap(queue_);
        }
        for (auto& w : work) w();
        return 0;
      }
      case kCallMessage + 1:  // Close
        ::DestroyWindow(hwnd);
        return 0;
      case kCallMessage + 2:  // a call from another thread, waited for by its caller
        (*reinterpret_cast<const std::function<void()>*>(lp))();
        return 0;
      case WM_CLOSE:
        // A callback that returns false keeps the window alive; without a callback the window
        // closes.
        if (!options_.before_close || options_.before_close()) ::DestroyWindow(hwnd);
        return 0;
      case kNoWebViewMessage:
        // A late report for a view that is already gone is ignored, so the switch to the browser
        // happens once.
        if (webview_) {
          webview_.reset();
          noWebView(no_webview_why_);
          // A window the user is waiting at gives way to the browser.
          if (::IsWindowVisible(hwnd)) {
            ::ShowWindow(hwnd, SW_HIDE);
            openBrowser();
          }
        }
        return 0;
      case WM_SIZE:
        if (webview_) webview_->Fit();
        break;
      case WM_MOVE:
        if (webview_) webview_->Moved();
        break;
      case WM_SETFOCUS:
        if (webview_) webview_->Focus();
        break;
      // Windows wants the outer size here, so the smallest client size is grown by the frame, as
      // in Resize.
      case WM_GETMINMAXINFO: {
        auto* mm = reinterpret_cast<MINMAXINFO*>(lp);
        RECT r{0, 0, options_.min_size.w, options_.min_size.h};
        ::AdjustWindowRectEx(&r, WS_OVERLAPPEDWINDOW, FALSE, 0);
        mm->ptMinTrackSize = {r.right - r.left, r.bottom - r.top};
        return 0;
      }
      case WM_DESTROY:
        // The engine lets go of the window while it still exists.
        webview_.reset();
        ::PostQuitMessage(0);
        return 0;
      default:
        break;
    }
    return ::DefWindowProcW(hwnd, msg, wp, lp);
  }

  // Runs `fn` on the window's thread and waits for it; nothing once the window has ended.
  void call(const std::function<void()>& fn) {
    // The handle is copied so that the lock is free before SendMessageW waits: the window's thread
    // takes mu_ to drain its queue, and both would hang otherwise. If the window goes away in
    // between, `fn` may never run, which is why callers give their results a starting value.
    HWND hwnd;
    {
      std::lock_guard lock(mu_);
      if (!hwnd_ || ended_) return;
      hwnd = hwnd_;
    }
    if (::GetCurrentThreadId() == thread_id_) return fn();
    ::SendMessageW(hwnd, kCallMessage + 2, 0, reinterpret_cast<LPARAM>(&fn));
  }

  void noWebView(const std::string& why) {
    browser_ = true;
    log::Write("window: no web view ({}); the map opens in the browser", why);
  }

  void openBrowser() {
    // Asked anew at each opening, since the address may become known only after the window has
    // started; until then nothing is opened.
    std::string url = options_.address ? options_.address() : "";
    if (url.empty()) return;
    auto r = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(nullptr, L"open", sys::win::Wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // ShellExecuteW reports success with a value above 32; anything up to that is an error code.
    if (r <= 32) log::Write("open the map in the browser: error {}", static_cast<long long>(r));
  }

  std::string pickFolder(const std::string& title) {
    IFileOpenDialog* dialog = nullptr;
    if (FAILED(::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                                  reinterpret_cast<void**>(&dialog)))) {
      return "";
    }
    std::string out;
    FILEOPENDIALOGOPTIONS opts = 0;
    dialog->GetOptions(&opts);
    // Adds to the dialog's default options instead of replacing them. Limiting the choice to the
    // file system matters because the result is read as a path below.
    dialog->SetOptions(opts | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM);
    dialog->SetTitle(sys::win::Wide(title).c_str());
    // Cancelling comes back as a failure code too, so it leaves the result empty.
    if (SUCCEEDED(dialog->Show(hwnd_))) {
      IShellItem* item = nullptr;
      if (SUCCEEDED(dialog->GetResult(&item))) {
        wchar_t* path = nullptr;
        // The shell allocates this text; it is copied into `out` before being freed.
        if (SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &path)) && path) {
          out = sys::win::Narrow(path);
          ::CoTaskMemFree(path);
        }
        item->Release();
      }
    }
    dialog->Release();
    return out;
  }

  NativeOptions options_;
  std::thread thread_;
  DWORD thread_id_ = 0;
  std::unique_ptr<win::WebView> webview_;  // only on the window's thread
  // Starts as true and turns false once a web view has been made; noWebView sets it again when the
  // engine fails later.
  bool browser_ = true;                    // set on the window's thread
  std::string no_webview_why_;             // only on the window's thread

  std::mutex mu_;
  HWND hwnd_ = nullptr;                      // guarded by mu_
  bool ended_ = false;                       // guarded by mu_
  std::deque<std::function<void()>> queue_;  // guarded by mu_
};

}  // namespace

std::unique_ptr<Native> Native::New() { return std::make_unique<WinNative>(); }

}  // namespace qv::shell
