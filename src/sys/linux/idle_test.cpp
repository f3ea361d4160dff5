#include "sys/idle.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#ifdef QV_HAVE_XCB_SCREENSAVER
#include "sys/test_xserver.h"
#endif

namespace qv::sys {
namespace {

using namespace std::chrono_literals;

TEST(Idle, WithoutADisplayNothingIsKnownAndNothingIsQuiet) {
  std::string saved = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  unsetenv("DISPLAY");
  EXPECT_EQ(IdleTime(), 0ms);
  EXPECT_FALSE(Quiet(0ms));
  if (!saved.empty()) setenv("DISPLAY", saved.c_str(), 1);
}

#ifdef QV_HAVE_XCB_SCREENSAVER
using testing::RunTool;
using testing::XServer;

TEST(Idle, FollowsInputAndTheScreenSaver) {
  XServer x;
  if (x.display().empty()) GTEST_SKIP() << "no Xvfb";
  setenv("DISPLAY", x.display().c_str(), 1);

  std::this_thread::sleep_for(600ms);
  EXPECT_GE(IdleTime(), 500ms);
  EXPECT_TRUE(Quiet(400ms));
  EXPECT_FALSE(Quiet(1h));

  if (std::filesystem::exists("/usr/bin/xdotool")) {
    ASSERT_TRUE(RunTool({"xdotool", "mousemove", "10", "10"}));
    ASSERT_TRUE(RunTool({"xdotool", "mousemove", "20", "30"}));
    EXPECT_LT(IdleTime(), 400ms) << "input resets the idle time";
    EXPECT_FALSE(Quiet(400ms));
  }

  // A blanked screen is quiet however recent the input.
  xcb_connection_t* c = xcb_connect(x.display().c_str(), nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  std::free(xcb_request_check(c, xcb_force_screen_saver_checked(c, XCB_SCREEN_SAVER_ACTIVE)));
  EXPECT_TRUE(Quiet(1h));
  xcb_disconnect(c);
  unsetenv("DISPLAY");
}
#endif

}  // namespace
}  // namespace qv::sys
