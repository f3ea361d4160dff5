/*
 * Checks the helpers for restart arguments, saved size and loader answers with fixed inputs, then
 * drives an App whose window is never started, so no desktop is needed. That last test follows a
 * version switch to its end: it locks a scratch directory, asks for the switch, waits for the exit
 * callback, and then looks for a file that the newly started script leaves behind.
 */
#include "shell/window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/random.h"
#include "config/settings.h"
#include "shell/loader.h"
#include "sys/instance.h"

namespace qv::shell {
namespace {

TEST(RelaunchArgs, DropsTheMinimizedOptionAndLinksAndAddsItBackWhenHidden) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool visible;
    std::vector<std::string> want;
  };
  // The option matches with any number of leading dashes, in any case and with a "=value" tail,
  // but only as a whole name. A dropped link takes no neighbour with it: "--as" and "Tester" both
  // stay.
  const std::vector<Case> cases = {
      {"shown, nothing to drop", {"--simulate", "customs"}, true, {"--simulate", "customs"}},
      {"started hidden, shown now", {"--minimized"}, true, {}},
      {"any dashes and case", {"-MINIMIZED", "---minimized=true", "minimized=false"}, true, {}},
      {"a name that only starts alike stays", {"--minimizedx", "--min"}, true, {"--minimizedx", "--min"}},
      {"links are not handled twice",
       {"QuarryVane://join/ABC", "quarryvane://open", "--as", "Tester"},
       true,
       {"--as", "Tester"}},
      {"hidden with a link", {"--minimized", "quarryvane://join/X"}, false, {"--minimized"}},
      {"hidden, nothing else", {}, false, {"--minimized"}},
  };
  for (const auto& c : cases) EXPECT_EQ(relaunchArgs(c.args, c.visible), c.want) << c.name;
}

TEST(SavedSize, TakesTheSavedSizeOnlyWhenSavedAndLargeEnough) {
  struct Case {
    const char* name;
    bool saved;
    int64_t w, h;
    int want_w, want_h;
  };
  // The limits are inclusive, and one side below its limit drops both: 639 × 600 gives 1280 × 800,
  // not 1280 × 600.
  const std::vector<Case> cases = {
      {"saved", true, 900, 600, 900, 600},         {"smallest kept", true, 640, 420, 640, 420},
      {"too narrow", true, 639, 600, 1280, 800},   {"too low", true, 900, 419, 1280, 800},
      {"never saved", false, 900, 600, 1280, 800},
  };
  for (const auto& c : cases) {
    config::Settings s;
    s.winSaved = c.saved;
    s.winW = c.w;
    s.winH = c.h;
    Rect r = SavedSize(s);
    EXPECT_EQ(r.w, c.want_w) << c.name;
    EXPECT_EQ(r.h, c.want_h) << c.name;
  }
}

TEST(AnswerLoader, ServesTheLoaderTheAddressScriptAndNothingElse) {
  auto page = AnswerLoader("/", "http://127.0.0.1:47815/?k=abc&v=desktop");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("/qv-url.js?t="), std::string::npos);
  // The same body for both paths, even with an empty address, shows that the page itself never
  // carries the address; it comes from the script alone.
  EXPECT_EQ(AnswerLoader("/index.html", "").body, page.body);

  auto script = AnswerLoader("/qv-url.js", "http://127.0.0.1:47815/?k=abc&v=desktop");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.type, "application/javascript");
  // A cached script from before the address was known would keep giving the loader an empty one.
  EXPECT_TRUE(script.no_store);
  EXPECT_EQ(script.body, R"(window.QV_URL="http://127.0.0.1:47815/?k=abc&v=desktop";)");
  // Before the local server is known the script sets no address, and the loader asks again.
  EXPECT_EQ(AnswerLoader("/qv-url.js", "").body, R"(window.QV_URL="";)");
  // Quotes and line ends stay inside the string.
  EXPECT_EQ(AnswerLoader("/qv-url.js", "a\";alert(1)//\n").body, R"(window.QV_URL="a\";alert(1)//\n";)");

  // Paths must match whole: one more letter, a further segment or an empty path is already a 404.
  for (const char* path : {"/qv-url.jsx", "/app.js", "/../index.html", "/index.html/x", ""}) {
    auto other = AnswerLoader(path, "x");
    EXPECT_EQ(other.status, 404) << path;
    EXPECT_EQ(other.body, "404 page not found") << path;
  }
}

// Without a window (no desktop, or one that never came up) every operation gives up after the wait,
// and quitting ends the program at once, starting the version switched to with the lock let go.
TEST(App, QuitWithoutWindowEndsAtOnceAndStartsTheSwitchedToProgram) {
  namespace fs = std::filesystem;
  using namespace std::chrono_literals;
  fs::path dir = fs::temp_directory_path() / ("qv-shell-" + RandomHex(6));
  fs::create_directories(dir);
  auto taken = sys::TryLock(dir);
  ASSERT_TRUE(taken && taken->second);
  sys::Lock& lock = taken->first;
  fs::path next = dir / "next.sh";
  // The rename at the end keeps the polling below from reading a half-written file. The names are
  // relative, so the script has to run with its own directory as the current one.
  ASSERT_TRUE(WriteFileAtomic(next, "#!/bin/sh\nprintf '%s\\n' \"$@\" > args.tmp && mv args.tmp args\n"));
  fs::permissions(next, fs::perms::owner_all);

  std::promise<void> ended;
  WindowOptions o;
  o.start_hidden = true;
  o.args = {"--minimized", "quarryvane://open", "--as", "Tester"};
  // Operations wait this out in full here, as no window ever comes up; the default of 10 s would
  // break the 2 s limit below.
  o.ready_wait = 50ms;
  o.exit_process = [&] { ended.set_value(); };
  App app(o, nullptr, &lock);
  int stops = 0;
  app.SetStop([&] { ++stops; });

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(app.PickFolder("Pick"), "");
  app.Show("mini");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_FALSE(app.Visible());

  app.SwitchVersion(next.string());
  app.Quit();  // a second quit changes nothing
  ASSERT_EQ(ended.get_future().wait_for(5s), std::future_status::ready);
  // The count is read only after the promise is set, because the stop runs on another thread.
  EXPECT_EQ(stops, 1);
  EXPECT_FALSE(lock.Held());
  std::string args;
  // The script is a separate process that nothing here waits for, so it gets up to 250 × 20 ms = 5
  // s.
  for (int i = 0; i < 250 && args.empty(); ++i) {
    args = ReadFile(dir / "args").value_or("");
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(args, "--as\nTester\n--minimized\n");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qv::shell
