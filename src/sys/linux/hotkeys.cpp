// Global hotkeys from the X server: passive key grabs on the root window, made and served by one
// connection on a thread of its own. A grab matches the modifier state exactly, so each combination
// is grabbed once more with Caps Lock, Num Lock and both, or the keys would stop working whenever a
// lock is on.
#include "sys/hotkeys.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <list>
#include <thread>
#include <utility>

#include "base/tasks.h"

#ifdef QV_HAVE_XCB_KEYSYMS
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#define XK_MISCELLANY
#define XK_LATIN1
#include <X11/keysymdef.h>
#endif

namespace qv::sys {

struct Hotkeys::Run {
  std::thread thread;
  int wake = -1;  // an eventfd the thread polls beside the X connection; written to stop it
  TaskSet tasks;  // each action on a task of its own, all joined when the set stops
};

#ifdef QV_HAVE_XCB_KEYSYMS
namespace {

constexpr uint16_t kMods = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT;
constexpr uint16_t kAllMods = 0xff;  // the eight modifier bits of an event's state, without buttons

xcb_keysym_t KeySymOf(uint8_t vk) {
  if (vk >= 'A' && vk <= 'Z') return XK_a + (vk - 'A');
  if (vk >= '0' && vk <= '9') return XK_0 + (vk - '0');
  if (vk >= 0x70 && vk <= 0x87) return XK_F1 + (vk - 0x70);
  return XCB_NO_SYMBOL;
}

// The first key that makes the symbol on this keyboard, or 0.
xcb_keycode_t KeyCodeOf(xcb_key_symbols_t* syms, xcb_keysym_t sym) {
  xcb_keycode_t* codes = xcb_key_symbols_get_keycode(syms, sym);
  xcb_keycode_t code = codes ? codes[0] : 0;
  std::free(codes);
  return code == XCB_NO_SYMBOL ? 0 : code;
}

// The modifier bit Num Lock sets on this server (usually Mod2), or 0.
uint16_t NumLockMask(xcb_connection_t* c, xcb_key_symbols_t* syms) {
  xcb_keycode_t num = KeyCodeOf(syms, XK_Num_Lock);
  if (!num) return 0;
  auto* r = xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr);
  if (!r) return 0;
  uint16_t mask = 0;
  xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(r);
  for (int mod = 0; mod < 8 && !mask; ++mod) {
    for (int k = 0; k < r->keycodes_per_modifier; ++k) {
      if (codes[mod * r->keycodes_per_modifier + k] == num) mask = static_cast<uint16_t>(1u << mod);
    }
  }
  std::free(r);
  return mask;
}

struct Grabbed {
  xcb_keycode_t code;
  size_t index;       // into the hotkey list
  bool held = false;  // pressed and not yet released: the server's key repeat must not fire again
};

class Server {
 public:
  Server(std::vector<Hotkey> keys, int wake, TaskSet& tasks)
      : keys_(std::move(keys)), wake_(wake), tasks_(tasks) {}

  size_t Register() {
    int screen = 0;
    c_ = xcb_connect(nullptr, &screen);
    if (xcb_connection_has_error(c_)) return 0;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c_));
    for (; it.rem && screen > 0; --screen) xcb_screen_next(&it);
    if (!it.rem) return 0;
    root_ = it.data->root;
    syms_ = xcb_key_symbols_alloc(c_);
    uint16_t num = NumLockMask(c_, syms_);
    locks_ = {0, XCB_MOD_MASK_LOCK};
    if (num) locks_.insert(locks_.end(), {num, static_cast<uint16_t>(num | XCB_MOD_MASK_LOCK)});
    ignored_ = static_cast<uint16_t>(XCB_MOD_MASK_LOCK | num);

    for (size_t i = 0; i < keys_.size(); ++i) {
      xcb_keycode_t code = KeyCodeOf(syms_, KeySymOf(keys_[i].Key));
      if (!code) continue;
      std::vector<uint16_t> taken;
      bool all = true;
      for (uint16_t lock : locks_) {
        auto cookie =
            xcb_grab_key_checked(c_, 1, root_, kMods | lock, code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        if (xcb_generic_error_t* e = xcb_request_check(c_, cookie)) {
          std::free(e);
          all = false;  // another program holds this combination
        } else {
          taken.push_back(lock);
        }
      }
      if (all) {
        grabbed_.push_back({code, i});
      } else {
        // Half a hotkey would work only with some lock keys on: leave the combination to its owner.
        for (uint16_t lock : taken) xcb_ungrab_key(c_, code, root_, kMods | lock);
      }
    }
    xcb_flush(c_);
    return grabbed_.size();
  }

  void Serve() {
    if (!c_ || xcb_connection_has_error(c_)) return;
    pollfd fds[2] = {{xcb_get_file_descriptor(c_), POLLIN, 0}, {wake_, POLLIN, 0}};
    while (true) {
      xcb_generic_event_t* ev;
      while ((ev = pending_ ? std::exchange(pending_, nullptr) : xcb_poll_for_event(c_))) {
        Handle(ev);
        std::free(ev);
      }
      if (xcb_connection_has_error(c_)) return;
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents & POLLIN) return;
    }
  }

  ~Server() {
    std::free(pending_);
    if (c_ && !xcb_connection_has_error(c_)) {
      for (auto& g : grabbed_) {
        for (uint16_t lock : locks_) xcb_ungrab_key(c_, g.code, root_, kMods | lock);
      }
      xcb_flush(c_);
    }
    if (syms_) xcb_key_symbols_free(syms_);
    if (c_) xcb_disconnect(c_);
  }

 private:
  Grabbed* Find(xcb_keycode_t code) {
    for (auto& g : grabbed_) {
      if (g.code == code) return &g;
    }
    return nullptr;
  }

  void Handle(xcb_generic_event_t* ev) {
    switch (ev->response_type & 0x7f) {
      case XCB_KEY_PRESS: {
        auto* k = reinterpret_cast<xcb_key_press_event_t*>(ev);
        Grabbed* g = Find(k->detail);
        if (!g || (k->state & kAllMods & ~ignored_) != kMods || g->held) return;
        g->held = true;
        tasks_.Launch(keys_[g->index].Fn);
        return;
      }
      case XCB_KEY_RELEASE: {
        auto* k = reinterpret_cast<xcb_key_release_event_t*>(ev);
        Grabbed* g = Find(k->detail);
        if (!g) return;
        // The server repeats a held key as a release and a press with the same time; a real
        // release is not followed by that press.
        xcb_generic_event_t* next = xcb_poll_for_event(c_);
        if (next && (next->response_type & 0x7f) == XCB_KEY_PRESS) {
          auto* p = reinterpret_cast<xcb_key_press_event_t*>(next);
          if (p->detail == k->detail && p->time == k->time) {
            std::free(next);
            return;
          }
        }
        g->held = false;
        pending_ = next;
        return;
      }
      case XCB_MAPPING_NOTIFY:
        xcb_refresh_keyboard_mapping(syms_, reinterpret_cast<xcb_mapping_notify_event_t*>(ev));
        return;
      default:
        return;
    }
  }

  std::vector<Hotkey> keys_;
  int wake_;
  TaskSet& tasks_;
  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_key_symbols_t* syms_ = nullptr;
  std::vector<uint16_t> locks_;
  uint16_t ignored_ = 0;
  std::vector<Grabbed> grabbed_;
  xcb_generic_event_t* pending_ = nullptr;  // read while looking behind a release, handled next
};

}  // namespace
#endif

Hotkeys::Hotkeys() = default;
Hotkeys::~Hotkeys() { Stop(); }

size_t Hotkeys::Start(std::vector<Hotkey> keys) {
  MutexLock lock(mu_);
  stopLocked();
  auto run = std::make_unique<Run>();
  run->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (run->wake < 0) return 0;
  std::promise<size_t> registered;
  auto count = registered.get_future();
#ifdef QV_HAVE_XCB_KEYSYMS
  run->thread = std::thread([keys = std::move(keys), wake = run->wake, tasks = &run->tasks,
                             registered = std::move(registered)]() mutable {
    Server server(std::move(keys), wake, *tasks);
    registered.set_value(server.Register());
    server.Serve();
  });
#else
  registered.set_value(0);
#endif
  size_t n = count.get();
  run_ = std::move(run);
  return n;
}

void Hotkeys::Stop() {
  MutexLock lock(mu_);
  stopLocked();
}

void Hotkeys::stopLocked() {
  if (!run_) return;
  uint64_t one = 1;
  (void)!::write(run_->wake, &one, sizeof one);
  if (run_->thread.joinable()) run_->thread.join();
  ::close(run_->wake);
  run_->tasks.JoinAll();
  run_.reset();
}

}  // namespace qv::sys
