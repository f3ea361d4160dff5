// Idle time and quiet moments from the X server: the screen-saver extension knows the time since the
// last input and whether the screen is blanked; the window manager's hints tell whether the window
// in front covers the screen.
#include "sys/idle.h"

#ifdef QV_HAVE_XCB_SCREENSAVER
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>
#endif

namespace qv::sys {

#ifdef QV_HAVE_XCB_SCREENSAVER
namespace {

struct Display {
  xcb_connection_t* conn = nullptr;
  xcb_screen_t* screen = nullptr;
  ~Display() {
    if (conn) xcb_disconnect(conn);
  }
  bool Open() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return false;
    int index = 0;
    conn = xcb_connect(name, &index);
    if (xcb_connection_has_error(conn)) return false;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    for (; it.rem && index > 0; --index) xcb_screen_next(&it);
    screen = it.rem ? it.data : nullptr;
    return screen != nullptr;
  }
};

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

struct Saver {
  bool ok = false;
  uint32_t idle_ms = 0;
  uint8_t state = 0;
};

Saver QuerySaver(Display& d) {
  auto cookie = xcb_screensaver_query_info(d.conn, d.screen->root);
  Reply<xcb_screensaver_query_info_reply_t> r(xcb_screensaver_query_info_reply(d.conn, cookie, nullptr),
                                              &std::free);
  if (!r) return {};
  return {true, r->ms_since_user_input, r->state};
}

xcb_atom_t Atom(Display& d, const char* name) {
  Reply<xcb_intern_atom_reply_t> r(
      xcb_intern_atom_reply(
          d.conn, xcb_intern_atom(d.conn, 1, static_cast<uint16_t>(std::strlen(name)), name), nullptr),
      &std::free);
  return r ? r->atom : XCB_ATOM_NONE;
}

// The atoms of a window property of type ATOM or WINDOW (both 32-bit values).
std::vector<uint32_t> Values(Display& d, xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
  std::vector<uint32_t> out;
  if (prop == XCB_ATOM_NONE) return out;
  Reply<xcb_get_property_reply_t> r(
      xcb_get_property_reply(d.conn, xcb_get_property(d.conn, 0, w, prop, type, 0, 64), nullptr), &std::free);
  if (!r || r->format != 32) return out;
  auto* v = static_cast<uint32_t*>(xcb_get_property_value(r.get()));
  out.assign(v, v + xcb_get_property_value_length(r.get()) / 4);
  return out;
}

bool FullScreenInFront(Display& d) {
  auto active = Values(d, d.screen->root, Atom(d, "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
  if (active.empty() || active[0] == XCB_WINDOW_NONE) return false;
  xcb_atom_t full = Atom(d, "_NET_WM_STATE_FULLSCREEN");
  for (uint32_t s : Values(d, active[0], Atom(d, "_NET_WM_STATE"), XCB_ATOM_ATOM)) {
    if (full != XCB_ATOM_NONE && s == full) return true;
  }
  return false;
}

}  // namespace

std::chrono::milliseconds IdleTime() {
  Display d;
  if (!d.Open()) return {};
  auto s = QuerySaver(d);
  return std::chrono::milliseconds(s.ok ? s.idle_ms : 0);
}

bool Quiet(std::chrono::milliseconds min_idle) {
  Display d;
  if (!d.Open()) return false;
  auto s = QuerySaver(d);
  if (!s.ok) return false;
  // A blanked or locked screen: nobody is looking.
  if (s.state == XCB_SCREENSAVER_STATE_ON || s.state == XCB_SCREENSAVER_STATE_CYCLE) return true;
  if (FullScreenInFront(d)) return false;
  return std::chrono::milliseconds(s.idle_ms) >= min_idle;
}

#else

std::chrono::milliseconds IdleTime() { return {}; }
bool Quiet(std::chrono::milliseconds) { return false; }

#endif

}  // namespace qv::sys
