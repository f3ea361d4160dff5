// The real program on a private desktop (tests/desktop/session.sh): it opens its window with the
// map page, keeps serving when the window is closed, starts hidden when asked and ends cleanly.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../app/program.h"
#include "base/random.h"
#include "x11.h"

namespace {

namespace fs = std::filesystem;
using qvtest::Eventually;
using qvtest::XDesktop;
using qvtest::XRect;
using namespace std::chrono_literals;

// The desktop's own variables, so the program finds the private X server and bus.
std::vector<std::string> DesktopEnv() {
  std::vector<std::string> env;
  for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME",
                           "XDG_CONFIG_HOME", "LSAN_OPTIONS", "UBSAN_OPTIONS", "QV_DEV_UI", "QV_DEV_SHARED_UI"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  return env;
}

struct Page {
  int port = 0;
  std::string key;
};

Page Address(qvtest::Proc& p) {
  std::string out = p.Out();
  auto at = out.find("http://127.0.0.1:");
  Page page;
  if (at == std::string::npos) return page;
  page.port = std::atoi(out.c_str() + at + 17);
  auto k = out.find("?k=", at), end = out.find("&v=desktop", at);
  if (k != std::string::npos && end != std::string::npos) page.key = out.substr(k + 3, end - k - 3);
  return page;
}

// The pixels of a part of the screen, as the X server shows them: RGB, three bytes each.
std::string Grab(const XRect& r) {
  std::string cmd = "import -silent -window root -crop " + std::to_string(r.w) + "x" + std::to_string(r.h) +
                    "+" + std::to_string(r.x) + "+" + std::to_string(r.y) + " -depth 8 rgb:-";
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
  }
  return out;
}

struct Colours {
  double white = 0, background = 0, amber = 0, extract_green = 0;  // shares of all pixels
};

Colours Count(const std::string& rgb) {
  Colours c;
  size_t n = rgb.size() / 3;
  if (n == 0) return c;
  auto near = [](int v, int want) { return std::abs(v - want) <= 12; };
  for (size_t i = 0; i < n; ++i) {
    int r = static_cast<unsigned char>(rgb[3 * i]), g = static_cast<unsigned char>(rgb[3 * i + 1]),
        b = static_cast<unsigned char>(rgb[3 * i + 2]);
    if (r > 240 && g > 240 && b > 240) c.white++;
    if (r < 40 && g < 40 && b < 40) c.background++;
    if (near(r, 240) && near(g, 180) && near(b, 64)) c.amber++;          // the mark and the accents
    if (near(r, 87) && near(g, 211) && near(b, 140)) c.extract_green++;  // the map's extract markers
  }
  c.white /= n, c.background /= n, c.amber /= n, c.extract_green /= n;
  return c;
}

class ProgramWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.ok()) << "no X display";
    home_ = fs::temp_directory_path() / ("qv-desk-" + qv::RandomHex(6));
    fs::create_directories(home_);
    // A port of its own, away from other tests' programs.
    int port = 49200 + static_cast<int>(std::stoul(qv::RandomHex(2), nullptr, 16) % 600);
    // A player past the first-run wizard: its dialog would cover the map.
    ASSERT_TRUE(qv::WriteFileAtomic(home_ / "settings.json",
                                    "{\"port\":" + std::to_string(port) + ",\"wizardDone\":true}"));
  }
  void TearDown() override { fs::remove_all(home_); }

  fs::path home_;
  XDesktop x_;
};

TEST_F(ProgramWindowTest, ShowsTheMapPageAndKeepsServingWhenTheWindowIsClosed) {
  auto p = qvtest::Start(home_, {}, DesktopEnv());
  ASSERT_TRUE(qvtest::WaitServing(p)) << p.Err();
  Page page = Address(p);
  ASSERT_GT(page.port, 0);
  Window win = 0;
  ASSERT_TRUE(Eventually([&] { return (win = x_.Find("Quarry Vane")) != 0 && x_.Mapped(win); }, 20s));

  // The page is in: dark, no white flash, the mark and the map's markers drawn.
  Colours seen;
  bool shown = Eventually(
      [&] {
        seen = Count(Grab(x_.Client(win)));
        return seen.amber > 0.0005 && seen.extract_green > 0.00005;
      },
      30s);
  EXPECT_TRUE(shown) << "amber " << seen.amber << ", green " << seen.extract_green;
  EXPECT_LT(seen.white, 0.01);
  EXPECT_GT(seen.background, 0.5);

  x_.Close(win);
  ASSERT_TRUE(Eventually([&] { return !x_.Mapped(win); }));
  auto state = qvtest::HttpGet(page.port, "/api/state?k=" + page.key);
  EXPECT_EQ(state.status, 200) << "the program keeps running in the tray";

  ::kill(p.pid, SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Err();
  auto log = qv::ReadFile(home_ / "quarryvane.log").value_or("");
  EXPECT_NE(log.find("stopped"), std::string::npos);
  EXPECT_NE(qv::ReadFile(home_ / "settings.json").value_or("").find("\"winSaved\": true"), std::string::npos)
      << "closing saved the window's geometry";
}

TEST_F(ProgramWindowTest, StartsHiddenWhenMinimizedComesForwardOnActivateAndQuitsOnRequest) {
  auto p = qvtest::Start(home_, {"--minimized"}, DesktopEnv());
  ASSERT_TRUE(qvtest::WaitServing(p)) << p.Err();
  Page page = Address(p);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(x_.Find("Quarry Vane"), 0u) << "no window shown";

  // A second start's hand-over brings the window up, even without links.
  EXPECT_EQ(qvtest::HttpPost(page.port, "/api/instance/activate", page.key, "").status, 200);
  Window win = 0;
  EXPECT_TRUE(Eventually([&] { return (win = x_.Find("Quarry Vane")) != 0 && x_.Mapped(win); }, 20s));

  EXPECT_EQ(qvtest::HttpPost(page.port, "/api/instance/quit", page.key, "").status, 200);
  EXPECT_EQ(p.Wait(), 0) << p.Err();
  EXPECT_NE(qv::ReadFile(home_ / "quarryvane.log").value_or("").find(" stopped\n"), std::string::npos);
}

}  // namespace
