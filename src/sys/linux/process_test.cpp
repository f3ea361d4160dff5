#include "sys/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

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
  pid_t pid = SpawnAs("C:\\Battlestate Games\\EFT\\EscapeFromTarkov.exe");
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(Eventually([] { return ProcessRunning("EscapeFromTarkov.exe"); }));
  EXPECT_TRUE(ProcessRunning("escapefromtarkov.EXE"));
  EXPECT_FALSE(ProcessRunning("EscapeFromTarkov"));
  EXPECT_FALSE(ProcessRunning("EFT"));  // a folder of the path is not the program
  EXPECT_FALSE(ProcessRunning(""));
  // One process asked by its id, as the window in front is.
  EXPECT_TRUE(ProcessIs(pid, "escapefromtarkov.EXE"));
  EXPECT_FALSE(ProcessIs(getpid(), "EscapeFromTarkov.exe"));
  EXPECT_FALSE(ProcessIs(0, "EscapeFromTarkov.exe"));

  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_FALSE(ProcessRunning("EscapeFromTarkov.exe"));
  EXPECT_FALSE(ProcessIs(pid, "EscapeFromTarkov.exe"));

  // The short process name alone is enough for ordinary programs.
  pid = SpawnAs("/opt/x/renamed-argv0");
  EXPECT_TRUE(Eventually([] { return ProcessRunning("renamed-argv0"); }));
  EXPECT_TRUE(ProcessRunning("sleep"));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace qv::sys
