// The program as a person starts it: a real process, a real data folder, real ports.
#include <sys/stat.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "program.h"

using namespace qvtest;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class StartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("qv-start-" + qv::RandomHex(6));
    fs::create_directories(home_);
    // Below the range the system hands out for outgoing connections, so no other test's connection
    // (or its TIME_WAIT) sits on the ports these tests hold.
    base_ = 20000 + static_cast<int>(::getpid() % 480) * 25;
  }
  void TearDown() override {
    for (int fd : held_) ::close(fd);
    fs::remove_all(home_);
    fs::remove(home_.string() + ".out");
    fs::remove(home_.string() + ".err");
  }
  void Settings(int port) { std::ofstream(home_ / "settings.json") << R"({"port": )" << port << "}"; }
  fs::path home_;
  int base_ = 0;
  std::vector<int> held_;
};

TEST_F(StartTest, ServesStoresTheNewPortAndStopsInOrderOnSignal) {
  Settings(base_);
  held_.push_back(HoldPort(base_));
  ASSERT_GE(held_.back(), 0);
  auto p = Start(home_, {});
  ASSERT_TRUE(WaitServing(p)) << p.Err();
  auto settings = nlohmann::json::parse(*qv::ReadFile(home_ / "settings.json"));
  EXPECT_EQ(settings["port"], base_ + 1);
  std::string key = settings["key"];
  EXPECT_NE(p.Out().find("http://127.0.0.1:" + std::to_string(base_ + 1) + "/?k=" + key + "&v=desktop"),
            std::string::npos);
  ::kill(p.pid, SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  std::string log = *qv::ReadFile(home_ / "quarryvane.log");
  EXPECT_NE(log.find("Quarry Vane 1.0.3 starting, args []"), std::string::npos);
  EXPECT_NE(log.find(" stopped\n"), std::string::npos);
  EXPECT_EQ(log.find(key), std::string::npos) << "the access key must never reach the log";
  // Every line starts with the local date and time with microseconds.
  EXPECT_TRUE(log.size() > 27 && log[4] == '/' && log[7] == '/' && log[10] == ' ' && log[19] == '.' &&
              log[26] == ' ')
      << log;
}

TEST_F(StartTest, NoFreePortAmongTwentyIsFatal) {
  // Another program on this machine may hold one of the ports: then another run of twenty is taken.
  int base = base_;
  for (int attempt = 0; attempt < 50 && held_.size() < 20; ++attempt) {
    for (int fd : held_) ::close(fd);
    held_.clear();
    base = 20000 + (base_ - 20000 + attempt * 520) % 12000;
    for (int port = base; port < base + 20; ++port) {
      int fd = HoldPort(port);
      if (fd < 0) break;
      held_.push_back(fd);
    }
  }
  ASSERT_EQ(held_.size(), 20u) << "no run of twenty free ports";
  Settings(base);
  auto p = Start(home_, {});
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_NE(p.Err().find("Quarry Vane can't open its map page (no free network port): "), std::string::npos)
      << p.Err();
}

TEST_F(StartTest, OptionsEndTheProgramWithTheirStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  for (auto& c : std::vector<Case>{{{"-nope"}, 2}, {{"-as"}, 2}, {{"-h"}, 0}, {{"--help"}, 0}}) {
    auto p = Start(home_, c.args);
    EXPECT_EQ(p.Wait(), c.status) << c.args[0];
    EXPECT_NE(p.Err().find("Usage of quarryvane:"), std::string::npos);
    EXPECT_FALSE(fs::exists(home_ / "settings.json")) << "bad options end before anything is opened";
  }
}

TEST_F(StartTest, LogIsEmptiedOnlyPastOneMebibyte) {
  for (size_t size : {size_t{1048576}, size_t{1048577}}) {
    Settings(base_);
    std::ofstream(home_ / "quarryvane.log", std::ios::trunc) << std::string(size, 'x');
    auto p = Start(home_, {"--minimized"});
    ASSERT_TRUE(WaitServing(p)) << p.Err();
    ::kill(p.pid, SIGINT);
    EXPECT_EQ(p.Wait(), 0);
    std::string log = *qv::ReadFile(home_ / "quarryvane.log");
    bool kept = log.starts_with(std::string(1000, 'x'));
    EXPECT_EQ(kept, size == 1048576) << size;
    EXPECT_NE(log.find("starting, args [--minimized]"), std::string::npos);
  }
}

// Files from outside that cannot be read as what they should be: the program starts anyway and serves
// its page (settings replaced by the defaults, the key-binding file skipped) or stops with a message
// that says what to do; it never hangs, grows without bound or aborts.
TEST_F(StartTest, BrokenFilesInPlaceNeitherHangNorCrash) {
  const fs::path control = home_ / ".config" / "Battlestate Games" / "Escape from Tarkov" / "Settings";
  struct Case {
    const char* name;
    std::function<void()> make;
    int status;        // -1: keeps serving
    std::string said;  // in the log when serving, on standard error when stopped
    bool damaged_history = false;  // the history file is the damaged one and must stay as it was
  };
  const std::vector<Case> cases = {
      {"settings and key bindings as pipes",
       [&] {
         ASSERT_EQ(::mkfifo((home_ / "settings.json").c_str(), 0600), 0);
         fs::create_directories(control);
         ASSERT_EQ(::mkfifo((control / "Control.ini").c_str(), 0600), 0);
       },
       -1,
       "settings: read " + (home_ / "settings.json").string() + ": not a regular file; using the defaults"},
      {"settings as a link to an endless device",
       [&] { fs::create_symlink("/dev/zero", home_ / "settings.json"); }, -1,
       "settings: read " + (home_ / "settings.json").string() + ": not a regular file"},
      {"log as a pipe", [&] { ASSERT_EQ(::mkfifo((home_ / "quarryvane.log").c_str(), 0600), 0); }, -1,
       "Quarry Vane 1.0.3 starting"},
      {"settings as a folder", [&] { fs::create_directories(home_ / "settings.json" / "x"); }, 1,
       "Quarry Vane can't read its settings: "},
      {"device key in the way as a folder", [&] { fs::create_directories(home_ / "device.key" / "x"); }, 1,
       "Quarry Vane can't create its device key: "},
      {"history that is not a database",
       [&] { std::ofstream(home_ / "quarryvane.db") << std::string(8192, 'x'); }, 1,
       "Quarry Vane can't open its data file: " + (home_ / "quarryvane.db").string() +
           " is damaged (file is not a database); move it out of the way",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_);
    fs::create_directories(home_);
    c.make();
    auto p = Start(home_, {"--minimized"});
    if (c.status >= 0) {
      EXPECT_EQ(p.Wait(), c.status);
      EXPECT_NE(p.Err().find(c.said), std::string::npos) << p.Err();
      if (c.damaged_history) {
        EXPECT_EQ(fs::file_size(home_ / "quarryvane.db"), 8192u) << "the damaged file was changed";
      }
      continue;
    }
    ASSERT_TRUE(WaitServing(p)) << p.Err();
    auto settings = nlohmann::json::parse(qv::ReadFile(home_ / "settings.json").value_or("{}"));
    ASSERT_TRUE(settings.contains("port") && settings.contains("key"));
    int port = settings["port"];
    std::string key = settings["key"];
    // The view reads the key-binding file; it answers at once.
    auto state = HttpGet(port, "/api/state?k=" + key);
    EXPECT_EQ(state.status, 200);
    ::kill(p.pid, SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
    // The log is on standard error when its file cannot be one.
    std::string log = qv::ReadFile(home_ / "quarryvane.log").value_or("") + p.Err();
    EXPECT_NE(log.find(c.said), std::string::npos) << log;
  }
}

}  // namespace
