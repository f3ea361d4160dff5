#include "sys/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <string>
#include <thread>

#include "base/random.h"

namespace qv::sys {
namespace {

using namespace std::chrono_literals;

// A child whose short name stays "sleep" but whose argv[0] is the Windows path Wine would give.
pid_t SpawnAs(const char* argv0) {
  pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sleep", argv0, "10", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

template <class Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 200 && !pred(); ++i) std::this_thread::sleep_for(10ms);
  return pred();
}

TEST(ProcessRunning, FindsProgramsByShortNameOrFirstArgumentIgnoringCase) {
  // A name of this run's own, not the game's: programs of other tests running beside this one
  // would take a process of the game's name for the game.
  const std::string name = "QvGameStandIn" + RandomHex(4);
  const std::string exe = name + ".exe", path = "C:\\Battlestate Games\\EFT\\" + exe;
  std::string shouted = exe;
  for (auto& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  pid_t pid = SpawnAs(path.c_str());
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(Eventually([&] { return ProcessRunning(exe); }));
  EXPECT_TRUE(ProcessRunning(shouted));
  EXPECT_FALSE(ProcessRunning(name));
  EXPECT_FALSE(ProcessRunning("EFT"));  // a folder of the path is not the program
  EXPECT_FALSE(ProcessRunning(""));
  // One process asked by its id, as the window in front is.
  EXPECT_TRUE(ProcessIs(pid, shouted));
  EXPECT_FALSE(ProcessIs(getpid(), exe));
  EXPECT_FALSE(ProcessIs(0, exe));

  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_FALSE(ProcessRunning(exe));
  EXPECT_FALSE(ProcessIs(pid, exe));

  // The short process name alone is enough for ordinary programs.
  pid = SpawnAs("/opt/x/renamed-argv0");
  EXPECT_TRUE(Eventually([] { return ProcessRunning("renamed-argv0"); }));
  EXPECT_TRUE(ProcessRunning("sleep"));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace qv::sys
