// One running copy per data folder: hand-over, take-over and the records a second start must not
// trust, with real processes, a real lock and real loopback requests.
#include <sys/file.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "program.h"

using namespace qvtest;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("qv-inst-" + qv::RandomHex(6));
    fs::create_directories(home_);
    base_ = 33000 + static_cast<int>(::getpid() % 600) * 25;
    std::ofstream(home_ / "settings.json") << R"({"port": )" << base_ << "}";
  }
  void TearDown() override {
    for (auto* p : {&first_, &second_}) {
      if (p->pid > 0 && ::kill(p->pid, 0) == 0) {
        ::kill(p->pid, SIGKILL);
        p->Wait();
      }
    }
    fs::remove_all(home_);
    for (auto ext : {".out", ".err"}) fs::remove(home_.string() + ext);
  }
  std::string Log() { return qv::ReadFile(home_ / "quarryvane.log").value_or(""); }
  bool LogHas(const std::string& text, std::chrono::milliseconds within = 5s) {
    for (auto until = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < until;) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  nlohmann::json Record() {
    return nlohmann::json::parse(qv::ReadFile(home_ / "instance.json").value_or("null"));
  }

  fs::path home_;
  int base_ = 0;
  Proc first_, second_;
};

TEST_F(InstanceTest, SecondStartHandsItsLinksToTheRunningCopyAndEnds) {
  // A record left by an earlier run, unreadable, does not stop a start that gets the lock.
  std::ofstream(home_ / "instance.json") << "\x01garbage{";
  first_ = Start(home_, {});
  ASSERT_TRUE(WaitServing(first_)) << first_.Err();

  auto record = Record();
  ASSERT_TRUE(record.is_object());
  std::vector<std::string> keys;
  for (auto& [k, v] : record.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"exe", "key", "pid", "port", "started"}));  // nlohmann sorts
  EXPECT_EQ(qv::ReadFile(home_ / "instance.json")->substr(0, 7), R"({"pid":)") << "documented key order";
  EXPECT_EQ(record["pid"], first_.pid);
  // The port asked for may be taken by then (the loopback's outgoing ports share its range); the
  // record names the one the copy serves on.
  EXPECT_NE(first_.Out().find(fmt::format("http://127.0.0.1:{}/", record["port"].get<int>())), std::string::npos)
      << first_.Out();
  EXPECT_EQ(fs::path(record["exe"].get<std::string>()).filename(), "quarryvane");
  struct stat st {};
  ASSERT_EQ(::stat((home_ / "instance.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The same folder spelt another way meets the same lock.
  fs::path other_spelling = home_.string() + "/../" + home_.filename().string() + "/.";
  second_ =
      Start(other_spelling, {"quarryvane://join/ab-cd", "quarryvane://open", "$(touch pwned)\nfake line"});
  EXPECT_EQ(second_.Wait(), 0) << second_.Err();
  EXPECT_TRUE(LogHas("handed over to running copy (pid " + std::to_string(first_.pid) + ")"));
  EXPECT_TRUE(LogHas("link: join squad ABCD"));
  EXPECT_TRUE(LogHas("link: open"));
  EXPECT_TRUE(LogHas(R"(ignored argument "$(touch pwned)\nfake line")")) << Log();
  EXPECT_FALSE(fs::exists(home_ / "pwned"));
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_EQ(::kill(first_.pid, 0), 0) << "the running copy stays";

  ::kill(first_.pid, SIGTERM);
  EXPECT_EQ(first_.Wait(), 0);
}

TEST_F(InstanceTest, StuckCopyIsEndedAndReplaced) {
  first_ = Start(home_, {});
  ASSERT_TRUE(WaitServing(first_)) << first_.Err();
  ASSERT_EQ(::kill(first_.pid, SIGSTOP), 0);

  second_ = Start(home_, {"quarryvane://open"});
  // The hand-over budget is 5 seconds; then the stuck copy is ended and this one serves.
  for (int i = 0; i < 300 && second_.Out().find("open the map at") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(second_.Out().find("open the map at"), std::string::npos) << second_.Err();
  EXPECT_EQ(first_.Wait(), 128 + SIGKILL);
  first_.pid = -1;
  EXPECT_TRUE(LogHas("running copy did not answer; ending it (pid "));
  EXPECT_EQ(Record()["pid"], second_.pid);
  ::kill(second_.pid, SIGTERM);
  EXPECT_EQ(second_.Wait(), 0);
}

TEST_F(InstanceTest, RecordsNamingNoCopyOfThisProgramAreNeverEnded) {
  // The lock is held by a holder that publishes nothing useful, so each start must judge the record.
  int holder = ::open((home_ / "quarryvane.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  Proc bystander;
  ASSERT_EQ(
      posix_spawn(&bystander.pid, "/bin/sleep", nullptr, nullptr,
                  std::vector<char*>{const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr}.data(),
                  environ),
      0);
  const std::string kStart =
      "Quarry Vane is already running but not responding, and couldn't be closed "
      "automatically.\n\nRestart your PC, then open Quarry Vane again.\n\n(";
  // Nothing listens on the record's port, so every hand-over fails until the budget ends.
  const int dead_port = base_ + 20;
  struct Case {
    std::string record;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not json at all", "no previous process"},
      {R"({"pid":0,"port":1,"key":"k"})", "no previous process"},
      {fmt::format(R"({{"pid":1,"port":{},"key":"k","exe":"/x/quarryvane","started":0}})", dead_port),
       "process 1"},
      {fmt::format(R"({{"pid":{},"port":{},"key":"k","exe":"/x/quarryvane","started":0}})", bystander.pid,
                   dead_port),
       fmt::format("process {} is sleep, not Quarry Vane", bystander.pid)},
  };
  for (const auto& c : cases) {
    std::ofstream(home_ / "instance.json", std::ios::trunc) << c.record;
    auto p = Start(home_, {});
    EXPECT_EQ(p.Wait(), 1) << c.record;
    EXPECT_NE(p.Err().find(kStart + c.error), std::string::npos) << c.record << "\n" << p.Err();
  }
  EXPECT_EQ(::kill(bystander.pid, 0), 0) << "another program's process is left alone";
  EXPECT_EQ(::kill(1, 0), 0);
  ::kill(bystander.pid, SIGKILL);
  bystander.Wait();
  ::close(holder);
}

TEST_F(InstanceTest, HandOverRoutesRefuseWhatIsNotAHandOver) {
  first_ = Start(home_, {});
  ASSERT_TRUE(WaitServing(first_)) << first_.Err();
  std::string key = Record()["key"];
  // The port asked for may have been taken; the record names the one the copy serves on.
  const int port = Record()["port"];
  struct Case {
    std::string name, key, body;
    int status;
  };
  const std::vector<Case> cases = {
      {"too large", key, R"({"args":[")" + std::string(16400, 'a') + R"("]})", 400},
      {"not json", key, "quarryvane://open", 400},
      {"args not texts", key, R"({"args":[1,2]})", 400},
      {"args not a list", key, R"({"args":"quarryvane://open"})", 400},
      {"no key", "", R"({"args":[]})", 401},
      {"wrong key", key + "x", R"({"args":[]})", 401},
      {"empty body", key, "", 200},
      {"just under the limit", key, R"({"args":[")" + std::string(16000, 'b') + R"("]})", 200},
  };
  for (const auto& c : cases) {
    auto a = HttpPost(port, "/api/instance/activate", c.key, c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (c.status == 200) {
      EXPECT_EQ(nlohmann::json::parse(a.body), nlohmann::json({{"ok", true}})) << c.name;
    }
  }
  EXPECT_EQ(HttpPost(port, "/api/instance/quit", "", "").status, 401);
  auto quit = HttpPost(port, "/api/instance/quit", key, "");
  EXPECT_EQ(quit.status, 200);
  EXPECT_EQ(first_.Wait(), 0);
  EXPECT_NE(Log().find(" stopped\n"), std::string::npos);
}

}  // namespace
