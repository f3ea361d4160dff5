#include "sys/idle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#ifdef QV_HAVE_XCB_SCREENSAVER
#include <xcb/xcb.h>
#endif

extern char** environ;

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
// A private X server on a display number it picks itself.
class XServer {
 public:
  XServer() {
    // A server that lost a race for its display number dies at once; another try picks the next.
    for (int i = 0; i < 3 && display_.empty(); ++i) Spawn();
  }
  void Spawn() {
    if (!std::filesystem::exists("/usr/bin/Xvfb")) return;
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::string fd = std::to_string(fds[1]);
    const char* argv[] = {"Xvfb",       "-displayfd", fd.c_str(), "-screen",  "0",
                          "640x480x24", "-nolisten",  "tcp",      "-noreset", nullptr};
    if (posix_spawn(&pid_, "/usr/bin/Xvfb", &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // The server writes the number and its line break separately; closing the pipe after the first
    // part would end it with a broken pipe.
    std::string number;
    char ch;
    while (::read(fds[0], &ch, 1) == 1 && ch != '\n') number.push_back(ch);
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
    xcb_connection_t* c = display_.empty() ? nullptr : xcb_connect(display_.c_str(), nullptr);
    bool up = c && !xcb_connection_has_error(c);
    if (c) xcb_disconnect(c);
    if (!up) {
      display_.clear();
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
      pid_ = -1;
    }
  }
  ~XServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

bool RunTool(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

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
