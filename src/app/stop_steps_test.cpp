/*
 * Checks through a real log file that StopSteps reports a step outlasting its patience, once, and
 * stays silent about steps that end sooner.
 */
#include "app/stop_steps.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/random.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(StopSteps, NamesOnlyTheStepThatHoldsTheStopUpAndOnce) {
  fs::path dir = fs::temp_directory_path() / ("qv-steps-" + RandomHex(6));
  fs::create_directories(dir);
  ASSERT_TRUE(log::Open(dir / "test.log"));
  {
    // The scope ends before the log is closed and read: the destructor joins the watching thread,
    // so nothing is written after that.
    StopSteps steps(300ms);
    steps.Enter("quick");
    steps.Enter("slow");
    // Long enough for three words, were it told more than once.
    std::this_thread::sleep_for(1000ms);
    steps.Enter("last");
  }
  log::Close();
  std::string logged = ReadFile(dir / "test.log").value_or("");
  fs::remove_all(dir);
  EXPECT_EQ(logged.find("quick"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("last"), std::string::npos) << logged;
  // The 300 ms patience is printed in seconds with one decimal, hence 0.3.
  const std::string slow = "stop: still in \"slow\" after 0.3 s";
  auto at = logged.find(slow);
  ASSERT_NE(at, std::string::npos) << logged;
  EXPECT_EQ(logged.find(slow, at + 1), std::string::npos) << "told once:\n" << logged;
}

}  // namespace
}  // namespace qv::app
