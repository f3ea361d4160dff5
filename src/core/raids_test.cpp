// The core's handling of log events, raid timers, the game process and screenshots, driven directly
// with a clock of the test's own, the stand-in game data and a real history file.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/random.h"
#include "core/core.h"
#include "core/test_peer.h"
#include "data/fetcher.h"
#include "data/load.h"
#include "data/model.h"
#include "detect/detect.h"
#include "store/store.h"
#include "watcher/log_parser.h"

namespace qv::core {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using P = CoreTestPeer;

class RaidsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv-raids-" + RandomHex(6));
    fs::create_directories(dir_ / "screens");
    cfg_ = config::Store::Open(dir_).first;
    cfg_->Update([&](config::Settings& s) { s.screensFolder = (dir_ / "screens").string(); });
    history_ = std::move(*store::Store::Open(dir_ / "quarryvane.db"));
    Timing t;
    t.now = [this] { return FromUnixMillis(now_ms_.load()); };
    t.game_running = [this] { return game_.load(); };
    t.places = std::make_shared<const detect::Places>(detect::Places{.documents = dir_, .app_data = dir_});
    t.fetcher_setup = [](data::FetcherConfig& fc) {
      fc.data_url = "http://127.0.0.1:9/";
      fc.projections_url = "http://127.0.0.1:9/maps.json";
      fc.server = "";
    };
    t.tidy_poll = 10ms;
    core_ = Core::New("1.0.3", dir_, cfg_.get(), history_.get(), nullptr, t);
    sub_ = core_->Subscribe();
  }
  void TearDown() override {
    sub_.second();
    core_.reset();
    history_.reset();
    fs::remove_all(dir_);
  }
  watcher::Event Ev(std::string kind, int64_t at_ms = 0) {
    watcher::Event e;
    e.Kind = std::move(kind);
    e.Time = FromUnixMillis(at_ms ? at_ms : now_ms_.load());
    return e;
  }
  // Every message of one type published so far, as JSON.
  std::vector<nlohmann::json> Drain(const std::string& type) {
    std::vector<nlohmann::json> out;
    while (auto m = sub_.first->TryPop()) {
      auto j = nlohmann::json::parse(**m);
      if (j["t"] == type) out.push_back(j.contains("d") ? j["d"] : nlohmann::json());
    }
    return out;
  }
  void StartRaidOnCustoms(int64_t start_ms) {
    P::SetDB(*core_, StandInData());
    auto map = Ev("map");
    map.Map = "bigmap";
    P::Event(*core_, map);
    P::Event(*core_, Ev("raid_start", start_ms));
  }

  fs::path dir_;
  std::unique_ptr<config::Store> cfg_;
  std::unique_ptr<store::Store> history_;
  std::unique_ptr<Core> core_;
  std::pair<std::shared_ptr<Queue>, std::function<void()>> sub_;
  std::atomic<int64_t> now_ms_{1'700'000'000'000};
  std::atomic<bool> game_{false};
};

TEST_F(RaidsTest, RaidTimeWarningsComeOnceEachAndSkipPassedMarks) {
  struct Case {
    std::string name;
    double first_seen_min;              // minutes left at the first check
    std::vector<double> checks_min;     // minutes left at each later check
    std::vector<std::string> warnings;  // in order
  };
  std::vector<Case> cases = {
      {"whole raid", 12, {10.5, 10, 9.9, 7, 5, 4.5, 2, 1.5, 0.5, -1}, {"10", "5", "2"}},
      {"first seen with four minutes left", 4, {3, 2, 1}, {"5", "2"}},
      {"over", -0.1, {}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t start = now_ms_;
    StartRaidOnCustoms(start);  // 40 minutes on Customs
    Drain("toast");
    std::vector<std::string> got;
    auto check = [&](double left_min) {
      now_ms_ = start + static_cast<int64_t>((40 - left_min) * 60000);
      P::Timers(*core_);
      for (auto& t : Drain("toast")) {
        EXPECT_EQ(t["kind"], "warn");
        got.push_back(t["text"].get<std::string>().substr(0, t["text"].get<std::string>().find(' ')));
        EXPECT_TRUE(t["text"].get<std::string>().ends_with(" minutes left in the raid"));
      }
    };
    check(c.first_seen_min);
    for (double m : c.checks_min) check(m);
    EXPECT_EQ(got, c.warnings);
    now_ms_ = start + 3'600'000;
  }
}

TEST_F(RaidsTest, ScreenshotReminderAfterQuietSeconds) {
  cfg_->Update([](config::Settings& s) { s.reminderSec = 120; });
  const int64_t start = now_ms_;
  StartRaidOnCustoms(start);
  auto at = [&](int64_t s) {
    now_ms_ = start + s * 1000;
    P::Timers(*core_);
    return Drain("remind").size();
  };
  EXPECT_EQ(at(119), 0u);
  EXPECT_EQ(at(121), 1u);
  EXPECT_EQ(at(200), 0u);
  EXPECT_EQ(at(242), 1u);
  // A screenshot resets the quiet time.
  now_ms_ = start + 300'000;
  P::Shot(*core_, "2024-05-01[12-30]_1.5, 2, -3.25_0, 0.7071, 0, 0.7071_12.34.png");
  EXPECT_EQ(at(400), 0u);
  EXPECT_EQ(at(425), 1u);
}

TEST_F(RaidsTest, MapEventsResolveLateAndKeepTheSpotOnTheSameMap) {
  auto map = Ev("map");
  map.Map = "bigmap";
  P::Event(*core_, map);  // no data yet: remembered, not resolved
  EXPECT_EQ(core_->LiveCopy().mapRaw, "bigmap");
  EXPECT_EQ(core_->LiveCopy().mapName, "");
  P::SetDB(*core_, StandInData());
  EXPECT_EQ(core_->LiveCopy().mapName, "customs");
  EXPECT_EQ(Drain("data").at(0)["source"], "bundled");

  P::Shot(*core_, "2024-05-01[12-30]_1.5, 2, -3.25_0, 0.7071, 0, 0.7071_12.34.png");
  ASSERT_TRUE(core_->LiveCopy().me);
  P::Event(*core_, map);  // the same map again keeps the spot
  EXPECT_TRUE(core_->LiveCopy().me);
  map.Map = "Unknown_Place";
  P::Event(*core_, map);  // unknown: the spot and the map stay
  EXPECT_TRUE(core_->LiveCopy().me);
  EXPECT_EQ(core_->LiveCopy().mapName, "customs");
  map.Map = "Woods";
  P::Event(*core_, map);
  EXPECT_FALSE(core_->LiveCopy().me);
  EXPECT_EQ(core_->LiveCopy().mapName, "woods");
}

TEST_F(RaidsTest, GameStoppingEndsTheRaidAndStopKeepsTheFirstEnd) {
  StartRaidOnCustoms(now_ms_);
  game_ = true;
  P::WatchGame(*core_);
  EXPECT_TRUE(core_->LiveCopy().gameRunning);
  EXPECT_TRUE(core_->LiveCopy().inRaid);
  now_ms_ += 60'000;
  game_ = false;
  P::WatchGame(*core_);
  auto live = core_->LiveCopy();
  EXPECT_FALSE(live.gameRunning);
  EXPECT_FALSE(live.inRaid);
  EXPECT_EQ(live.raidID, 0);
  auto raids = *history_->Raids("customs", 10);
  ASSERT_EQ(raids.size(), 1u);
  EXPECT_EQ(raids[0].Ended, now_ms_.load());

  // Stop during a raid ends it; a second Stop leaves the first end time.
  P::Event(*core_, Ev("raid_start"));
  core_->Stop();
  raids = *history_->Raids("customs", 10);
  ASSERT_EQ(raids.size(), 2u);
  int64_t ended = raids[0].Ended;
  EXPECT_GT(ended, 0);
  std::this_thread::sleep_for(5ms);
  core_->Stop();
  EXPECT_EQ(history_->Raids("customs", 10)->at(0).Ended, ended);
}

TEST_F(RaidsTest, ScreenshotsBeforeAnyMapOpenOneRaidAndAreTidied) {
  const std::string name = "2024-05-01[12-30]_1.5, 2, -3.25_0, 0.7071, 0, 0.7071_12.34.png";
  std::ofstream(dir_ / "screens" / name) << "png bytes";
  P::Shot(*core_, name);
  P::Shot(*core_, name);
  auto live = core_->LiveCopy();
  ASSERT_TRUE(live.me);
  EXPECT_EQ(live.me->map, "");
  EXPECT_EQ(live.me->floor, "");
  auto raids = *history_->Raids("", 10);
  ASSERT_EQ(raids.size(), 1u);
  EXPECT_EQ(raids[0].Map, "");
  EXPECT_EQ(raids[0].Points, 2);
  EXPECT_EQ(Drain("me").size(), 2u);

  fs::path moved = dir_ / "shots" / std::to_string(live.raidID) / name;
  for (int i = 0; i < 300 && !fs::exists(moved); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fs::exists(moved));
  EXPECT_EQ(core_->ShotPath(live.raidID, name), moved);

  // Names the route may ask for: only plain .png names inside the store or the game's folder.
  std::ofstream(dir_ / "screens" / "b.PNG") << "x";
  struct Case {
    int64_t raid;
    std::string name;
    bool found;
  };
  for (auto& c : std::vector<Case>{{live.raidID, name, true},
                                   {7, "b.PNG", true},
                                   {live.raidID, "../" + std::to_string(live.raidID) + "/" + name, false},
                                   {live.raidID, "a\\b.png", false},
                                   {live.raidID, "C:b.png", false},
                                   {0, "settings.json", false},
                                   {0, "missing.png", false}}) {
    EXPECT_EQ(!core_->ShotPath(c.raid, c.name).empty(), c.found) << c.name;
  }
}

TEST_F(RaidsTest, PruneShotsKeepsTheNewestFolders) {
  auto base = fs::file_time_type::clock::now();
  for (int i = 0; i < 31; ++i) {
    fs::path d = dir_ / "shots" / std::to_string(i);
    fs::create_directories(d);
    std::ofstream(d / "a.png") << "x";
    fs::last_write_time(d, base - std::chrono::hours(100 - i));
  }
  P::PruneShots(*core_, 31);
  EXPECT_TRUE(fs::exists(dir_ / "shots" / "0"));
  P::PruneShots(*core_, 30);
  EXPECT_FALSE(fs::exists(dir_ / "shots" / "0"));
  EXPECT_TRUE(fs::exists(dir_ / "shots" / "1"));
  EXPECT_TRUE(fs::exists(dir_ / "shots" / "30"));
}

}  // namespace
}  // namespace qv::core
