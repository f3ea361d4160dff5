// The simulator mode of the real program: a simulated raid reaches the page through the same
// watchers, parser and core as the game's own files.
#include <sqlite3.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "program.h"
#include "shared/namehash.h"
#include "sim/sim.h"

using namespace qvtest;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class SimProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The simulator's data folder lives in the temporary folder, which the test chooses.
    tmp_ = fs::temp_directory_path() / ("qv-simprog-" + qv::RandomHex(6));
    fs::create_directories(tmp_);
  }
  void TearDown() override {
    if (proc_.pid > 0) {
      ::kill(proc_.pid, SIGTERM);
      EXPECT_EQ(proc_.Wait(), 0);
    }
    fs::remove_all(tmp_);
    fs::remove(tmp_.string() + ".out");
    fs::remove(tmp_.string() + ".err");
  }
  void Launch(std::vector<std::string> args) {
    proc_ = Start(tmp_, std::move(args), {"TMPDIR=" + tmp_.string()});
  }
  json Api(const std::string& path) {
    auto a = HttpGet(port_, path + "?k=" + key_);
    EXPECT_EQ(a.status, 200) << path << " " << a.body;
    return a.status == 200 ? json::parse(a.body) : json();
  }
  std::string Log(const fs::path& dir) { return qv::ReadFile(dir / "quarryvane.log").value_or(""); }

  // The stored state of each quest of one profile, as the history file holds it.
  std::map<std::string, std::string> StoredQuests(const fs::path& db_path, const std::string& profile) {
    std::map<std::string, std::string> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 2000);
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT quest, state FROM quests WHERE profile = ?1 AND mode = 'regular'",
                             -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(st, 1, profile.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(st) == SQLITE_ROW) {
          out[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] =
              json::parse(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)))["status"];
        }
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
  }

  fs::path tmp_;
  Proc proc_;
  int port_ = 0;
  std::string key_;
};

TEST_F(SimProgramTest, SimulatedRaidIsSeenAsARealOne) {
  Launch({"--simulate", "customs", "--as", "Ann", "--peer", "Bob"});
  ASSERT_TRUE(WaitServing(proc_)) << proc_.Err();
  EXPECT_NE(proc_.Out().find("Quarry Vane (simulator: Ann)"), std::string::npos) << proc_.Out();

  const fs::path dir = tmp_ / "QuarryVane-sim-ann";
  auto settings = json::parse(*qv::ReadFile(dir / "settings.json"));
  EXPECT_EQ(settings["gameFolder"], (dir / "game").string());
  EXPECT_EQ(settings["screensFolder"], (dir / "shots").string());
  EXPECT_EQ(settings["wizardDone"], true);
  EXPECT_EQ(settings["historyDone"], true);
  EXPECT_EQ(settings["name"], "Ann");
  EXPECT_EQ(settings["autoStart"], false);
  EXPECT_EQ(settings["openOnGame"], false);
  // Its own port unless something else holds it, then one of the next.
  int port = settings["port"];
  EXPECT_GE(port, qv::sim::Port("Ann"));
  EXPECT_LT(port, qv::sim::Port("Ann") + 20);
  port_ = port;
  key_ = settings["key"];

  EventStream events(port_, key_);
  // Map, mode and group from the logs, the raid's start, and the first two spots.
  json v;
  std::vector<json> spots;
  for (int i = 0; i < 60 && (spots.size() < 2 || v["game"]["inRaid"] != true); ++i) {
    auto msg = events.Next("{", 1s);
    if (msg.empty()) continue;
    auto m = json::parse(msg);
    if (m["t"] == "state") v = m["d"];
    if (m["t"] == "me") spots.push_back(m["d"]);
  }
  EXPECT_EQ(v["game"]["map"], "customs");
  EXPECT_EQ(v["game"]["mode"], "regular");
  EXPECT_EQ(v["group"], json::array({"Bob"}));
  EXPECT_EQ(v["game"]["inRaid"], true) << v["game"];
  // The simulated game counts as running: a program that starts after its raid did (a slow start)
  // does not take that raid for one a crash left open and end it.
  EXPECT_EQ(v["game"]["running"], true) << v["game"];
  ASSERT_GE(spots.size(), 2u) << Log(dir);

  // The walk starts on the extract the name's length picks, faces the next one and moves a tenth
  // of the way every 3 s.
  auto extracts = Api("/api/map/customs")["map"]["extracts"];
  ASSERT_GE(extracts.size(), 5u);
  auto a = extracts[3]["position"], b = extracts[4]["position"];
  auto round2 = [](double d) { return std::round(d * 100) / 100; };
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto& me = spots[i];
    EXPECT_EQ(me["map"], "customs");
    for (auto axis : {"x", "y", "z"}) {
      double want = a[axis].get<double>() + (b[axis].get<double>() - a[axis].get<double>()) * i / 10.0;
      EXPECT_NEAR(me[axis].get<double>(), round2(want), 0.006) << axis;
    }
    double heading =
        std::atan2(b["x"].get<double>() - a["x"].get<double>(), b["z"].get<double>() - a["z"].get<double>()) *
        180 / M_PI;
    EXPECT_NEAR(std::fmod(me["yaw"].get<double>() - heading + 720 + 180, 360) - 180, 0, 0.05);
  }
  auto gap = spots[1]["ts"].get<int64_t>() - spots[0]["ts"].get<int64_t>();
  EXPECT_GT(gap, 2000);
  EXPECT_LT(gap, 4500);

  // The quest accepted before the raid is completed at the sixth screenshot, for the simulated
  // account and nobody else.
  std::string quest;
  for (int i = 0; i < 60 && quest.empty(); ++i) {
    for (auto& q : Api("/api/quests")) {
      if (q["status"] == "accepted") quest = q["id"];
    }
    if (quest.empty()) std::this_thread::sleep_for(500ms);
  }
  ASSERT_FALSE(quest.empty()) << Log(dir);
  const std::string profile = qv::shared::ProfileKey(qv::sim::Account("Ann"));
  std::map<std::string, std::string> stored;
  for (int i = 0; i < 60; ++i) {
    stored = StoredQuests(dir / "quarryvane.db", profile);
    if (stored[quest] == "completed") break;
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(stored[quest], "completed") << Log(dir);
  EXPECT_EQ(stored.size(), 1u);
  auto raids = Api("/api/raids");
  ASSERT_EQ(raids.size(), 1u);
  EXPECT_EQ(raids[0]["map"], "customs");
  EXPECT_GE(raids[0]["points"].get<int>(), 6);
}

TEST_F(SimProgramTest, UnknownMapIsLoggedAndAPathAsNameRefused) {
  Launch({"--simulate=nowhere", "--as=Cy"});
  ASSERT_TRUE(WaitServing(proc_)) << proc_.Err();
  const fs::path dir = tmp_ / "QuarryVane-sim-cy";
  std::string log;
  for (int i = 0; i < 150 && log.find("sim: ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
    log = Log(dir);
  }
  EXPECT_NE(log.find(" sim: unknown map \"nowhere\"\n"), std::string::npos) << log;
  // The program itself carries on.
  auto settings = json::parse(*qv::ReadFile(dir / "settings.json"));
  EXPECT_EQ(HttpGet(settings["port"], "/api/state?k=" + settings["key"].get<std::string>()).status, 200);

  Proc bad = Start(tmp_ / "bad", {"--simulate=customs", "--as=../x"}, {"TMPDIR=" + tmp_.string()});
  EXPECT_EQ(bad.Wait(), 2);
  EXPECT_NE(bad.Err().find("-as"), std::string::npos);
  EXPECT_FALSE(fs::exists(tmp_ / "x"));
  fs::remove(bad.out);
  fs::remove(bad.err);
}

}  // namespace
