#include "updater/launch.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace qv::updater {

Proc& Proc::operator=(Proc&& o) noexcept {
  if (this != &o) {
    Close();
    pid_ = std::exchange(o.pid_, -1);
    exited_ = o.exited_;
  }
  return *this;
}

Proc::~Proc() { Close(); }

bool Proc::Exited() {
  if (pid_ < 0 || exited_) return true;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_ || (r < 0 && errno == ECHILD)) exited_ = true;
  return exited_;
}

void Proc::Kill() {
  if (pid_ < 0 || Exited()) return;
  ::kill(pid_, SIGTERM);
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(5000);
  while (!Exited() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!Exited()) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
  }
}

void Proc::Close() { pid_ = -1; }

Result<Proc> Launch(const std::filesystem::path& program, const std::vector<std::string>& args) {
  // The argument vector goes to the program as is: no shell, so nothing in it is interpreted.
  std::vector<std::string> argv_store;
  argv_store.push_back(program.string());
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string dir = program.parent_path().string();
  posix_spawn_file_actions_addchdir_np(&actions, dir.empty() ? "." : dir.c_str());
  pid_t pid = -1;
  int err = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return Fail("start " + program.string() + ": " + std::strerror(err));
  return Proc(pid);
}

}  // namespace qv::updater
