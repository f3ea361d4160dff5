// From a global hotkey press (Ctrl+Shift+N) to the window being asked for the mini-map, through the
// core and its hotkeys, beside a bare X client's own key grab in the same run: the least any hotkey
// can take on this X server. A private Xvfb; keys sent with XTest; 100 presses each, 30 ms apart.
// The window is a stand-in that records the call: the goal (<= 100 ms) covers the program's part.
#include <benchmark/benchmark.h>
#include <poll.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/random.h"
#include "config/settings.h"
#include "core/core.h"
#include "core/test_peer.h"
#include "sys/test_xserver.h"

// Last: Xlib's macros (Status, None, True) would clash with the program's names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Counts arrivals and tells a waiter.
class Arrivals {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++n_;
    at_ = Steady::now();
    cv_.notify_all();
  }
  // The time of arrival number `n`, or none within the limit.
  std::optional<Steady::time_point> Wait(int n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 2s, [&] { return n_ >= n; })) return std::nullopt;
    return at_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
  Steady::time_point at_;
};

class MiniWindow : public qv::core::Window {
 public:
  explicit MiniWindow(Arrivals& shown) : shown_(shown) {}
  void Hide() override {}
  std::string PickFolder(const std::string&) override { return ""; }
  void Quit() override {}
  void Show(const std::string& mode) override {
    if (mode == "mini") shown_.Add();
  }
  void ShowQuiet(const std::string&) override {}
  void SwitchVersion(const std::string&) override {}
  bool Visible() override { return true; }

 private:
  Arrivals& shown_;
};

// A bare client with a passive grab of Ctrl+Shift+K on the root window.
class RawGrab {
 public:
  RawGrab(const std::string& display, Arrivals& got) : got_(got) {
    d_ = XOpenDisplay(display.c_str());
    XGrabKey(d_, XKeysymToKeycode(d_, XK_k), ControlMask | ShiftMask, DefaultRootWindow(d_), True,
             GrabModeAsync, GrabModeAsync);
    XSync(d_, False);
    thread_ = std::jthread([this](std::stop_token stop) {
      pollfd fd{ConnectionNumber(d_), POLLIN, 0};
      while (!stop.stop_requested()) {
        while (XPending(d_)) {
          XEvent ev;
          XNextEvent(d_, &ev);
          if (ev.type == KeyPress) got_.Add();
        }
        ::poll(&fd, 1, 50);
      }
    });
  }
  ~RawGrab() {
    thread_.request_stop();
    thread_.join();
    XCloseDisplay(d_);
  }

 private:
  Arrivals& got_;
  Display* d_;
  std::jthread thread_;
};

double PercentileUs(std::vector<Steady::duration> v, double q) {
  std::ranges::sort(v);
  auto d = v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
  return std::chrono::duration<double, std::micro>(d).count();
}

void BM_HotkeyToMiniMap(benchmark::State& state) {
  qv::sys::testing::XServer x;
  if (x.display().empty()) {
    state.SkipWithError("no Xvfb");
    return;
  }
  setenv("DISPLAY", x.display().c_str(), 1);
  fs::path dir = fs::temp_directory_path() / ("qv-bench-hotkey-" + qv::RandomHex(6));
  auto cfg = qv::config::Store::Open(dir).first;
  cfg->Update([](qv::config::Settings& s) { s.hotkeys = true; });
  Arrivals shown, raw;
  MiniWindow win(shown);
  auto core = qv::core::Core::New("bench", dir, cfg.get(), nullptr, &win, {});
  qv::core::CoreTestPeer::ApplyHotkeys(*core);
  RawGrab peer(x.display(), raw);

  Display* d = XOpenDisplay(x.display().c_str());
  auto code = [&](KeySym k) { return XKeysymToKeycode(d, k); };
  // Presses Ctrl+Shift+<key> and returns the moment the key itself went down.
  auto press = [&](KeySym key) {
    XTestFakeKeyEvent(d, code(XK_Control_L), True, 0);
    XTestFakeKeyEvent(d, code(XK_Shift_L), True, 0);
    XSync(d, False);
    auto t0 = Steady::now();
    XTestFakeKeyEvent(d, code(key), True, 0);
    XTestFakeKeyEvent(d, code(key), False, 0);
    XTestFakeKeyEvent(d, code(XK_Shift_L), False, 0);
    XTestFakeKeyEvent(d, code(XK_Control_L), False, 0);
    XFlush(d);
    return t0;
  };

  constexpr int kPresses = 100;
  std::vector<Steady::duration> hot, bare;
  for (auto _ : state) {
    for (int i = 1; i <= kPresses; ++i) {
      auto t0 = press(XK_n);
      auto at = shown.Wait(i);
      if (!at) {
        state.SkipWithError("the mini-map was not asked for");
        break;
      }
      hot.push_back(*at - t0);
      t0 = press(XK_k);
      at = raw.Wait(i);
      if (!at) {
        state.SkipWithError("the bare grab saw nothing");
        break;
      }
      bare.push_back(*at - t0);
      std::this_thread::sleep_for(30ms);
    }
  }
  XCloseDisplay(d);
  if (!hot.empty() && !bare.empty()) {
    state.counters["hotkey_p50_us"] = PercentileUs(hot, 0.50);
    state.counters["hotkey_p99_us"] = PercentileUs(hot, 0.99);
    state.counters["bare_p50_us"] = PercentileUs(bare, 0.50);
    state.counters["bare_p99_us"] = PercentileUs(bare, 0.99);
    state.counters["p50_ratio"] = state.counters["hotkey_p50_us"] / state.counters["bare_p50_us"];
    state.counters["p99_of_goal"] = state.counters["hotkey_p99_us"] / 100000.0;
  }
  core.reset();
  unsetenv("DISPLAY");
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_HotkeyToMiniMap)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
