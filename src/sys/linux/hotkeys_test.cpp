#include "sys/hotkeys.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#ifdef QV_HAVE_XCB_KEYSYMS
#include <xcb/xcb_keysyms.h>

#include "sys/test_xserver.h"
#endif

namespace qv::sys {
namespace {

using namespace std::chrono_literals;

template <class F>
bool WaitFor(F done, std::chrono::milliseconds limit = 3s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(Hotkeys, WithoutADisplayNothingIsRegisteredAndStopIsHarmless) {
  std::string saved = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  unsetenv("DISPLAY");
  Hotkeys h;
  h.Stop();
  EXPECT_EQ(h.Start({{'M', [] {}}}), 0u);
  h.Stop();
  h.Stop();
  if (!saved.empty()) setenv("DISPLAY", saved.c_str(), 1);
}

#ifdef QV_HAVE_XCB_KEYSYMS
using testing::RunTool;
using testing::XServer;

// The program's four: M, N, H, F with Ctrl+Shift.
constexpr uint8_t kKeys[] = {'M', 'N', 'H', 'F'};

class HotkeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (x_.display().empty()) GTEST_SKIP() << "no Xvfb";
    if (!std::filesystem::exists("/usr/bin/xdotool")) GTEST_SKIP() << "no xdotool";
    setenv("DISPLAY", x_.display().c_str(), 1);
  }
  void TearDown() override { unsetenv("DISPLAY"); }

  std::vector<Hotkey> Counting() {
    std::vector<Hotkey> keys;
    for (size_t i = 0; i < 4; ++i) keys.push_back({kKeys[i], [this, i] { ++hits_[i]; }});
    return keys;
  }
  std::vector<int> Hits() {
    std::vector<int> out;
    for (auto& h : hits_) out.push_back(h.load());
    return out;
  }

  XServer x_;
  std::atomic<int> hits_[4] = {};
};

// Another program on the same X server, which may hold a combination itself.
class OtherClient {
 public:
  explicit OtherClient(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    syms_ = xcb_key_symbols_alloc(c_);
  }
  ~OtherClient() {
    xcb_key_symbols_free(syms_);
    xcb_disconnect(c_);
  }
  // Grabs Ctrl+Shift+<letter>; false when someone else holds it.
  bool Grab(char letter) {
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(syms_, static_cast<xcb_keysym_t>(letter));
    xcb_keycode_t code = codes[0];
    std::free(codes);
    auto cookie = xcb_grab_key_checked(c_, 1, root_, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT, code,
                                       XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    xcb_generic_error_t* e = xcb_request_check(c_, cookie);
    std::free(e);
    return e == nullptr;
  }

 private:
  xcb_connection_t* c_;
  xcb_window_t root_;
  xcb_key_symbols_t* syms_;
};

TEST_F(HotkeysTest, EachCombinationRunsItsActionWhateverLockKeysAreOn) {
  Hotkeys h;
  ASSERT_EQ(h.Start(Counting()), 4u);

  struct Case {
    const char* name;
    const char* toggle;  // a lock key pressed first (locks stay on until pressed again)
    const char* combo;
    std::vector<int> want;  // the counts after the case
  } cases[] = {
      {"no lock", nullptr, "ctrl+shift+n", {0, 1, 0, 0}},
      {"caps lock", "Caps_Lock", "ctrl+shift+h", {0, 1, 1, 0}},
      {"caps and num lock", "Num_Lock", "ctrl+shift+m", {1, 1, 1, 0}},
      {"num lock", "Caps_Lock", "ctrl+shift+f", {1, 1, 1, 1}},
      {"without shift", nullptr, "ctrl+m", {1, 1, 1, 1}},
      {"without modifiers", nullptr, "n", {1, 1, 1, 1}},
      {"with alt too", nullptr, "ctrl+shift+alt+h", {1, 1, 1, 1}},
      {"another letter", nullptr, "ctrl+shift+q", {1, 1, 1, 1}},
  };
  for (auto& c : cases) {
    if (c.toggle) {
      ASSERT_TRUE(RunTool({"xdotool", "key", c.toggle}));
    }
    ASSERT_TRUE(RunTool({"xdotool", "key", c.combo})) << c.name;
    WaitFor([&] { return Hits() == c.want; }, 2s);
    // Nothing more arrives late.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(Hits(), c.want) << c.name;
  }
}

TEST_F(HotkeysTest, HoldingTheKeysRunsTheActionOnce) {
  Hotkeys h;
  ASSERT_EQ(h.Start(Counting()), 4u);
  ASSERT_TRUE(RunTool({"xdotool", "keydown", "ctrl+shift+f"}));
  // Well past the server's key-repeat delay, so the held key repeats many times.
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(RunTool({"xdotool", "keyup", "ctrl+shift+f"}));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Hits(), (std::vector<int>{0, 0, 0, 1}));
  // Released and pressed again: a second run.
  ASSERT_TRUE(RunTool({"xdotool", "key", "ctrl+shift+f"}));
  EXPECT_TRUE(WaitFor([&] { return hits_[3].load() == 2; }));
}

TEST_F(HotkeysTest, ATakenCombinationIsLeftOutAndStopHandsTheKeysBack) {
  OtherClient other(x_.display());
  ASSERT_TRUE(other.Grab('m'));

  Hotkeys h;
  EXPECT_EQ(h.Start(Counting()), 3u) << "Ctrl+Shift+M belongs to the other program";
  ASSERT_TRUE(RunTool({"xdotool", "key", "ctrl+shift+n"}));
  EXPECT_TRUE(WaitFor([&] { return hits_[1].load() == 1; }));
  EXPECT_FALSE(other.Grab('n')) << "held by the hotkeys while they run";

  h.Stop();
  h.Stop();
  EXPECT_TRUE(other.Grab('n')) << "Stop lets go of the keys";
  ASSERT_TRUE(RunTool({"xdotool", "key", "ctrl+shift+h"}));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(hits_[2].load(), 0) << "stopped keys run nothing";

  OtherClient fresh(x_.display());
  Hotkeys again;
  ASSERT_EQ(again.Start(Counting()), 2u) << "M and N are the other program's now";
  // Starting anew replaces the running set, and a set that ends leaves the keys to others.
  again.Start({{'H', [] {}}});
  EXPECT_TRUE(fresh.Grab('f'));
}

TEST_F(HotkeysTest, ASlowActionDoesNotHoldUpTheOthersAndStopWaitsForIt) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> slow_started{false}, slow_done{false}, quick{false};
  Hotkeys h;
  ASSERT_EQ(h.Start({{'M',
                      [&] {
                        slow_started = true;
                        released.wait();
                        slow_done = true;
                      }},
                     {'N', [&] { quick = true; }}}),
            2u);
  ASSERT_TRUE(RunTool({"xdotool", "key", "ctrl+shift+m"}));
  ASSERT_TRUE(WaitFor([&] { return slow_started.load(); }));
  ASSERT_TRUE(RunTool({"xdotool", "key", "ctrl+shift+n"}));
  EXPECT_TRUE(WaitFor([&] { return quick.load(); })) << "the second key runs while the first action waits";

  std::thread later([&] {
    std::this_thread::sleep_for(200ms);
    release.set_value();
  });
  h.Stop();
  EXPECT_TRUE(slow_done) << "Stop returns only once the running action has ended";
  later.join();
}
#endif

}  // namespace
}  // namespace qv::sys
