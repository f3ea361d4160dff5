// The global hotkeys as the player meets them: keys sent to a private X server reach the window
// (a stand-in that records what it is asked) and the page.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "base/random.h"
#include "config/settings.h"
#include "core/core.h"
#include "core/test_peer.h"

#if __has_include(<xcb/xcb.h>)
#include "sys/test_xserver.h"
// Without the xcb header this stays undefined, and the file builds with no tests in it.
#define QV_HAVE_X_TESTS 1
#endif

namespace qv::core {
namespace {

#ifdef QV_HAVE_X_TESTS
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sys::testing::RunTool;

// Records what the core asks of its window.
class FakeWindow : public Window {
 public:
  void Hide() override { Add("hide"); }
  std::string PickFolder(const std::string&) override { return ""; }
  void Quit() override { Add("quit"); }
  void Show(const std::string& mode) override { Add("show " + mode); }
  void ShowQuiet(const std::string& mode) override { Add("quiet " + mode); }
  void SwitchVersion(const std::string&) override {}
  bool Visible() override { return true; }

  // Returns a copy made under the lock, so a test can inspect it while a hotkey is adding another
  // call.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void Add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Checks first and sleeps 10 ms between tries, so a condition that already holds costs no time.
// The condition may run many times and must allow for that.
template <class F>
bool WaitFor(F done, std::chrono::milliseconds limit = 3s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Each test gets its own X server. The core is not built in SetUp because it must come after
// DISPLAY is set, and each test chooses its window.
class HotkeysCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here still runs TearDown, with no core and an empty dir_. TearDown copes with both:
    // resetting a null pointer does nothing, and remove_all reports through an error code instead
    // of throwing.
    if (x_.display().empty()) GTEST_SKIP() << "no Xvfb";
    if (!fs::exists("/usr/bin/xdotool")) GTEST_SKIP() << "no xdotool";
    setenv("DISPLAY", x_.display().c_str(), 1);
    dir_ = fs::temp_directory_path() / ("qv-desk-" + RandomHex(6));
    cfg_ = config::Store::Open(dir_).first;
  }
  void TearDown() override {
    core_.reset();
    unsetenv("DISPLAY");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void Make(Window* win) { core_ = Core::New("1.0.3", dir_, cfg_.get(), nullptr, win, Timing{}); }
  // Changes the stored setting, then has the core apply it, which drops the current hotkeys and
  // registers them again only if the setting is on.
  void SetHotkeys(bool on) {
    cfg_->Update([on](config::Settings& s) { s.hotkeys = on; });
    CoreTestPeer::ApplyHotkeys(*core_);
  }
  // Sends the keys and waits a moment for anything they would cause.
  static void Press(const char* combo) {
    // A failed assertion here leaves only Press; the calling test goes on.
    ASSERT_TRUE(RunTool({"xdotool", "key", combo}));
    std::this_thread::sleep_for(150ms);
  }
  // Empties the queue, so each call counts only the floor messages since the last one and throws
  // away the rest.
  static int Floors(Queue& q) {
    int n = 0;
    while (auto m = q.TryPop()) n += **m == R"({"t":"floor","d":{"do":"next"}})";
    return n;
  }

  // Declared first and so destroyed last: the display outlives the core that connects to it.
  sys::testing::XServer x_;
  fs::path dir_;
  std::unique_ptr<config::Store> cfg_;
  std::unique_ptr<Core> core_;
};

TEST_F(HotkeysCoreTest, TheFourKeysShowShrinkHideAndTurnTheFloor) {
  FakeWindow win;
  Make(&win);
  auto [q, unsubscribe] = core_->Subscribe();

  Press("ctrl+shift+n");
  EXPECT_TRUE(win.Calls().empty()) << "the setting is off by default";

  SetHotkeys(true);
  // Press waits 150 ms after each combination, which keeps the calls in the order of the keys: N
  // gives mini, M gives full and H hides.
  for (const char* combo : {"ctrl+shift+n", "ctrl+shift+m", "ctrl+shift+h"}) Press(combo);
  ASSERT_TRUE(WaitFor([&] { return win.Calls().size() == 3; }));
  EXPECT_EQ(win.Calls(), (std::vector<std::string>{"show mini", "show full", "hide"}));
  Press("ctrl+shift+f");
  // The floor key goes to the page through the subscriber queue, not to the window, so the
  // window's list stays at 3 calls.
  EXPECT_TRUE(WaitFor([&] { return Floors(*q) == 1; })) << "the page moves to the next floor";

  // Off and on again: all four come back.
  SetHotkeys(false);
  Press("ctrl+shift+m");
  EXPECT_EQ(win.Calls().size(), 3u) << "off: the keys do nothing here";
  SetHotkeys(true);
  Press("ctrl+shift+n");
  // The count of 4 proves that the press while the keys were off was not kept and delivered late.
  EXPECT_TRUE(WaitFor([&] { return win.Calls().size() == 4 && win.Calls().back() == "show mini"; }));

  // The core's stop drops them, and a settings change after it brings nothing back.
  core_->Stop();
  // The setting is still on at this point; it is the core's stopped state that makes applyHotkeys
  // return before registering anything.
  CoreTestPeer::ApplyHotkeys(*core_);
  Press("ctrl+shift+m");
  EXPECT_EQ(win.Calls().size(), 4u);
  unsubscribe();
}

TEST_F(HotkeysCoreTest, WithoutAWindowThereAreNoHotkeys) {
  Make(nullptr);
  auto [q, unsubscribe] = core_->Subscribe();
  SetHotkeys(true);
  // The floor key is the one to try because its action needs no window: had it been registered, a
  // message would show up in the queue.
  Press("ctrl+shift+f");
  EXPECT_EQ(Floors(*q), 0);
  unsubscribe();
}
#endif

}  // namespace
}  // namespace qv::core
