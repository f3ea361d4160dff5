// Runs inside the private desktop of tests/desktop/session.sh: dunst is the notification daemon and
// dunstctl reads back what it was given.
#include "shell/notify.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/files.h"
#include "base/random.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the command's stdout until the pipe closes. The exit status is dropped and a failed popen
// gives an empty string, so callers see failure only as missing text; SetUp relies on that to
// notice a daemon that does not answer.
std::string Output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Tests the condition before the deadline, so it runs at least once even with a zero limit, and
// one that turns true during the last sleep still counts.
template <class F>
bool WaitFor(F done, std::chrono::milliseconds limit = 5s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// atoi turns empty output into 0, so a failed dunstctl call reads the same as nothing on screen.
int Displayed() { return std::atoi(Output("dunstctl count displayed").c_str()); }

// Compares exact text, so a quote written as a named entity instead of its numeric form would
// fail.
TEST(EscapeMarkup, WritesTheFiveCharactersAsEntities) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Quest completed", "Quest completed"},
      {"A & B", "A &amp; B"},
      {"<b>x</b>", "&lt;b&gt;x&lt;/b&gt;"},
      {"it's \"ok\"", "it&#39;s &#34;ok&#34;"},
      {"&amp;", "&amp;amp;"},  // text that looks escaped already is text too
      {"Ünïcödé ✓", "Ünïcödé ✓"},
  };
  for (auto& c : cases) EXPECT_EQ(EscapeMarkup(c.in), c.want) << c.in;
}

class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || Output("dunstctl is-paused").empty()) {
      GTEST_SKIP() << "needs the private desktop of tests/desktop/session.sh";
    }
    const char* tmp = std::getenv("QV_TEST_TMP");
    dir_ = fs::path(tmp ? tmp : fs::temp_directory_path().string()) / ("qv-notify-" + RandomHex(6));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Stays empty when SetUp skips; TearDown still runs then and finds nothing to remove.
  fs::path dir_;
};

TEST_F(NotifyTest, ReachesTheDaemonEscapedSilentAndAClickOpens) {
  Notifier n;
  EXPECT_FALSE(n.Show("Too early", "not set up")) << "nothing is shown before the sender is registered";

  // Atomic because the callback runs on the notifier's own thread while this one polls the count.
  std::atomic<int> clicks{0};
  auto set = n.Setup(dir_, "PNG-BYTES", [&] { ++clicks; });
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_EQ(*ReadFile(dir_ / "notify-icon.png"), "PNG-BYTES");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "notify-icon.png").c_str(), &st), 0);
  // The mask strips the file-type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "the daemon must be able to read the icon";

  auto shown = n.Show("Quest <done> & 'won'", "Friend \"Ann\" > Bob");
  ASSERT_TRUE(shown) << shown.error().message;
  ASSERT_TRUE(WaitFor([] { return Displayed() == 1; })) << "the daemon shows exactly one notification";

  // The daemon's default action is what a click on the notification runs.
  Output("dunstctl action 0");
  ASSERT_TRUE(WaitFor([&] { return clicks.load() == 1; })) << "a click runs the open action";

  Output("dunstctl close-all");
  auto history = nlohmann::json::parse(Output("dunstctl history"));
  auto& items = history.at("data").at(0);
  // Counts everything the daemon has closed, so its history must be empty when the test begins. A
  // single entry also shows that the Show refused before Setup never reached the daemon.
  ASSERT_EQ(items.size(), 1u) << history.dump();
  auto& got = items.at(0);
  EXPECT_EQ(got.at("summary").at("data"), "Quest &lt;done&gt; &amp; &#39;won&#39;");
  EXPECT_EQ(got.at("body").at("data"), "Friend &#34;Ann&#34; &gt; Bob");
  EXPECT_EQ(got.at("appname").at("data"), "Quarry Vane");
  EXPECT_EQ(got.at("icon_path").at("data"), (dir_ / "notify-icon.png").string());
  EXPECT_EQ(got.at("default_action_name").at("data"), "default");
}

// The icon's parent folder does not exist, so the write fails; Setup keeps an empty icon path yet
// succeeds, and ShowHere passes a null icon. Clicked checks the callback before calling it, so a
// null one is allowed.
TEST_F(NotifyTest, WithoutItsIconFileNotificationsStillShow) {
  Notifier n;
  // A data folder that cannot take the icon: notifications go without one.
  auto set = n.Setup(dir_ / "missing" / "folder", "PNG-BYTES", nullptr);
  ASSERT_TRUE(set) << set.error().message;
  ASSERT_TRUE(n.Show("Raid time", "5 minutes left"));
  ASSERT_TRUE(WaitFor([] { return Displayed() == 1; }));
  Output("dunstctl close-all");
  auto got = nlohmann::json::parse(Output("dunstctl history")).at("data").at(0).at(0);
  EXPECT_EQ(got.at("summary").at("data"), "Raid time");
  EXPECT_EQ(got.at("icon_path").at("data"), "");
}

}  // namespace
}  // namespace qv::shell
