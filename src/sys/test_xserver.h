#pragma once

// Tests only: a private X server (Xvfb) on a display number it picks itself, and a way to run the
// X tools (xdotool) against it. Linux only.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace qv::sys::testing {

class XServer {
 public:
  XServer() {
    // A server that lost a race for its display number dies at once; another try picks the next.
    for (int i = 0; i < 3 && display_.empty(); ++i) Spawn();
  }
  ~XServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  // ":N", or empty when no server could start (no Xvfb).
  const std::string& display() const { return display_; }

 private:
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

  pid_t pid_ = -1;
  std::string display_;
};

// Runs a tool found on PATH with the current environment; true when it exits with 0.
inline bool RunTool(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

}  // namespace qv::sys::testing
