/*
 * Keeps one notification-area icon on a detached thread with a hidden window and turns the shell's
 * messages about it into callbacks. Public operations pass a lambda through Call, which blocks
 * until that thread has run it, so the icon's state needs no lock. The picture and tooltip are
 * stored as well as sent to the shell, because the icon has to be built again from them when the
 * taskbar is recreated.
 */
#include "shell/windows/icon_host.h"

#include <windows.h>
// After <windows.h>, which they need.
#include <shellapi.h>

#include <future>
#include <thread>

#include "sys/windows/win.h"

namespace qv::shell::win {
namespace {

constexpr UINT kIconMessage = WM_APP + 1;
constexpr UINT kCallMessage = WM_APP + 2;
constexpr UINT kIconId = 1;
constexpr wchar_t kClass[] = L"QuarryVaneTrayHost";

NOTIFYICONDATAW BaseData(HWND hwnd) {
  NOTIFYICONDATAW d{};
  d.cbSize = sizeof d;
  d.hWnd = hwnd;
  d.uID = kIconId;
  return d;
}

// The shell's text fields are fixed arrays, so text is cut to leave room for the terminator: a
// field of 128 takes at most 127 characters. `cap` must be at least 1.
void CopyText(wchar_t* dst, size_t cap, std::wstring_view text) {
  size_t n = std::min(cap - 1, text.size());
  text.copy(dst, n);
  dst[n] = L'\0';
}

}  // namespace

HICON IconFromPng(std::string_view png, int size) {
  HICON icon = nullptr;
  if (!png.empty()) {
    // Icon resources have held PNG images since Windows Vista.
    icon = ::CreateIconFromResourceEx(reinterpret_cast<BYTE*>(const_cast<char*>(png.data())),
                                      static_cast<DWORD>(png.size()), TRUE, 0x00030000, size, size,
                                      LR_DEFAULTCOLOR);
  }
  return icon ? icon : ::LoadIconW(nullptr, IDI_APPLICATION);
}

IconHost& IconHost::Get() {
  // Lives as long as the process: the thread it serves never has to be stopped at exit.
  static IconHost* host = new IconHost();
  return *host;
}

IconHost::IconHost() {
  std::promise<HWND> made;
  auto window = made.get_future();
  std::thread([this, made = std::move(made)]() mutable {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &IconHost::Proc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = kClass;
    ::RegisterClassExW(&wc);
    // The number of this message is settled at run time, so it is kept in a field and compared,
    // not used as a case label.
    taskbar_created_ = ::RegisterWindowMessageW(L"TaskbarCreated");
    // A hidden top-level window, not a message-only one: only those hear that the taskbar came back.
    HWND hwnd = ::CreateWindowExW(0, kClass, L"Quarry Vane", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                  wc.hInstance, this);
    // A null handle is passed on too, so the constructor gets its answer whether or not the window
    // was made.
    made.set_value(hwnd);
    if (!hwnd) return;
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  }).detach();
  // Waits until the window exists or has failed. After a failure the handle stays null and Call
  // does nothing.
  hwnd_ = window.get();
}

LRESULT CALLBACK IconHost::Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* self = reinterpret_cast<IconHost*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  // CreateWindowExW sends messages before it returns, so the handle is taken from the first one
  // that finds the object.
  if (self && self->hwnd_ == nullptr) self->hwnd_ = hwnd;
  // Registering a message gives 0 on failure, which is also the number of WM_NULL; without the
  // check for 0 each WM_NULL would then pass for a new taskbar.
  if (self && (msg == kIconMessage || msg == kCallMessage || (msg == self->taskbar_created_ && msg != 0))) {
    return self->handle(msg, wp, lp);
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

LRESULT IconHost::handle(UINT msg, WPARAM wp, LPARAM lp) {
  // The function object lives on the caller's side; it stays valid because SendMessageW holds the
  // caller until this returns.
  if (msg == kCallMessage) {
    (*reinterpret_cast<const std::function<void()>*>(lp))();
    return 0;
  }
  if (msg == taskbar_created_) {
    // Explorer started again and forgot every icon.
    if (shown_) {
      // addLocked returns early while this is set, so the icon would not come back without
      // clearing it.
      shown_ = false;
      addLocked();
    }
    return 0;
  }
  // With version 4 the event is the low word of lParam.
  switch (LOWORD(lp)) {
    case WM_LBUTTONUP:
    case NIN_SELECT:
    case NIN_KEYSELECT:
      if (events_.left_click) events_.left_click();
      break;
    case WM_CONTEXTMENU:
    case WM_RBUTTONUP:
      if (events_.menu) events_.menu(hwnd_);
      break;
    case NIN_BALLOONUSERCLICK:
      if (balloon_click_) balloon_click_();
      break;
    default:
      break;
  }
  (void)wp;
  return 0;
}

void IconHost::Call(const std::function<void()>& fn) {
  if (!hwnd_) return;
  // Callbacks already run on the icon's thread; a call made from one of them runs in place.
  if (::GetWindowThreadProcessId(hwnd_, nullptr) == ::GetCurrentThreadId()) return fn();
  ::SendMessageW(hwnd_, kCallMessage, 0, reinterpret_cast<LPARAM>(&fn));
}

// An icon already there counts as success, so Balloon can call this each time. A refused add
// leaves shown_ false, and the next call tries again.
bool IconHost::addLocked() {
  if (shown_) return true;
  NOTIFYICONDATAW d = BaseData(hwnd_);
  d.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  d.uCallbackMessage = kIconMessage;
  d.hIcon = icon_ ? icon_ : ::LoadIconW(nullptr, IDI_APPLICATION);
  CopyText(d.szTip, std::size(d.szTip), tooltip_);
  if (!::Shell_NotifyIconW(NIM_ADD, &d)) return false;
  // The version belongs to the added icon, so it is set after each add; handle relies on it when
  // it reads the event from the low word.
  d.uVersion = NOTIFYICON_VERSION_4;
  ::Shell_NotifyIconW(NIM_SETVERSION, &d);
  shown_ = true;
  return true;
}

bool IconHost::Show(std::string_view png, std::string_view tooltip, IconEvents events) {
  bool ok = false;
  // Capturing by reference works because Call blocks. Without a window the lambda never runs and
  // the result stays false.
  Call([&] {
    HICON icon = IconFromPng(png, ::GetSystemMetrics(SM_CXSMICON));
    icon_ = icon;
    tooltip_ = sys::win::Wide(tooltip);
    events_ = std::move(events);
    if (shown_) {
      NOTIFYICONDATAW d = BaseData(hwnd_);
      d.uFlags = NIF_ICON | NIF_TIP | NIF_SHOWTIP;
      d.hIcon = icon_;
      CopyText(d.szTip, std::size(d.szTip), tooltip_);
      ok = ::Shell_NotifyIconW(NIM_MODIFY, &d);
    } else {
      ok = addLocked();
    }
  });
  return ok;
}

void IconHost::Remove() {
  Call([&] {
    events_ = {};
    // Both are cleared before the check below, so the callbacks are let go even when no icon is
    // up.
    balloon_click_ = {};
    if (!shown_) return;
    NOTIFYICONDATAW d = BaseData(hwnd_);
    ::Shell_NotifyIconW(NIM_DELETE, &d);
    shown_ = false;
  });
}

bool IconHost::Balloon(std::string_view title, std::string_view text, std::function<void()> on_click) {
  bool ok = false;
  Call([&] {
    if (!addLocked()) return;
    // Replaced with each balloon, so a click runs the action of the latest one.
    balloon_click_ = std::move(on_click);
    NOTIFYICONDATAW d = BaseData(hwnd_);
    // With this flag alone the shell leaves the icon's picture and tooltip as they are.
    d.uFlags = NIF_INFO;
    d.dwInfoFlags = NIIF_USER | NIIF_NOSOUND | NIIF_LARGE_ICON;
    CopyText(d.szInfoTitle, std::size(d.szInfoTitle), sys::win::Wide(title));
    CopyText(d.szInfo, std::size(d.szInfo), sys::win::Wide(text));
    ok = ::Shell_NotifyIconW(NIM_MODIFY, &d);
  });
  return ok;
}

}  // namespace qv::shell::win
