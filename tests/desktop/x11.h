// What a test sees of the private desktop, asked of the X server directly: windows by title, their
// place, size, state and stacking, and the requests a user's window manager would get.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace qvtest {

using namespace std::chrono_literals;

struct XRect {
  int x = 0, y = 0, w = 0, h = 0;
};

template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

class XDesktop {
 public:
  XDesktop() : dpy_(XOpenDisplay(nullptr)) {}
  ~XDesktop() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }
  Window root() const { return DefaultRootWindow(dpy_); }

  // The managed top-level window whose title is exactly `title`, or 0.
  Window Find(const std::string& title) {
    for (Window w : Windows(root(), "_NET_CLIENT_LIST")) {
      if (Title(w) == title) return w;
    }
    return 0;
  }
  std::vector<Window> Stacking() { return Windows(root(), "_NET_CLIENT_LIST_STACKING"); }

  std::string Title(Window w) {
    std::string out;
    Atom type;
    int format;
    unsigned long n, rest;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy_, w, Intern("_NET_WM_NAME"), 0, 1024, False, Intern("UTF8_STRING"), &type,
                           &format, &n, &rest, &data) == Success &&
        data) {
      out.assign(reinterpret_cast<char*>(data), n);
    }
    if (data) XFree(data);
    return out;
  }

  // The client area in root coordinates.
  XRect Client(Window w) {
    XSync(dpy_, False);
    XWindowAttributes a{};
    if (!XGetWindowAttributes(dpy_, w, &a)) return {};
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(dpy_, w, root(), 0, 0, &x, &y, &child);
    return {x, y, a.width, a.height};
  }

  bool Mapped(Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(dpy_, w, &a) && a.map_state == IsViewable;
  }

  bool HasState(Window w, const char* state) {
    for (Window s : Windows(w, "_NET_WM_STATE", XA_ATOM)) {
      if (s == Intern(state)) return true;
    }
    return false;
  }

  Window Active() {
    auto w = Windows(root(), "_NET_ACTIVE_WINDOW");
    return w.empty() ? 0 : w[0];
  }

  // What the window manager does for the title bar's close button and for a user's resize.
  void Close(Window w) { Send(w, "_NET_CLOSE_WINDOW", {CurrentTime, 2}); }
  void MoveResize(Window w, int x, int y, int width, int height) {
    // gravity from the window, x, y, width and height given, from a pager
    Send(w, "_NET_MOVERESIZE_WINDOW",
         {(1 << 8) | (1 << 9) | (1 << 10) | (1 << 11) | (2 << 12), x, y, width, height});
  }
  void Maximize(Window w, bool on) {
    Send(w, "_NET_WM_STATE",
         {on ? 1 : 0, static_cast<long>(Intern("_NET_WM_STATE_MAXIMIZED_VERT")),
          static_cast<long>(Intern("_NET_WM_STATE_MAXIMIZED_HORZ")), 2});
  }
  void Activate(Window w) { Send(w, "_NET_ACTIVE_WINDOW", {2, CurrentTime}); }

 private:
  Atom Intern(const char* name) { return XInternAtom(dpy_, name, False); }

  std::vector<Window> Windows(Window w, const char* prop, Atom want = AnyPropertyType) {
    std::vector<Window> out;
    Atom type;
    int format;
    unsigned long n, rest;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy_, w, Intern(prop), 0, 4096, False, want, &type, &format, &n, &rest, &data) ==
            Success &&
        data && format == 32) {
      auto* v = reinterpret_cast<unsigned long*>(data);
      out.assign(v, v + n);
    }
    if (data) XFree(data);
    return out;
  }

  void Send(Window w, const char* message, std::vector<long> data) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = Intern(message);
    e.xclient.format = 32;
    for (size_t i = 0; i < data.size() && i < 5; ++i) e.xclient.data.l[i] = data[i];
    XSendEvent(dpy_, root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(dpy_);
  }

  Display* dpy_;
};

}  // namespace qvtest
