#include "sim/sim.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cmath>
#include <fstream>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/random.h"
#include "data/fetcher.h"
#include "data/load.h"
#include "position/position.h"
#include "watcher/log_parser.h"

namespace qv::sim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv-sim-" + RandomHex(6));
    auto p = Prepare(dir_);
    ASSERT_TRUE(p) << p.error().message;
    prepared_ = *p;
  }
  void TearDown() override { fs::remove_all(dir_); }

  RunConfig Config(std::string map) {
    RunConfig c;
    c.session = prepared_.session;
    c.shots = prepared_.shots;
    c.dir = dir_;
    c.map = std::move(map);
    c.name = "Alice";
    c.step = 1ms;
    c.period = 15ms;
    return c;
  }

  // Runs the simulator until it returns, `done` holds or 20 s have passed, then cancels it; its result.
  Status RunUntil(const RunConfig& c, const std::function<bool()>& done) {
    Status result;
    std::atomic<bool> ended = false;
    std::jthread run([&](std::stop_token stop) {
      result = sim::Run(stop, c);
      ended = true;
    });
    for (int i = 0; i < 2000 && !ended && !done(); ++i) std::this_thread::sleep_for(10ms);
    run.request_stop();
    run.join();
    return result;
  }

  std::set<std::string> Shots() {
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(prepared_.shots)) names.insert(e.path().filename().string());
    return names;
  }

  // The events the program's own parser reads from one of the two log files.
  std::vector<watcher::Event> Events(const std::string& file) {
    auto text = ReadFile(prepared_.session / file);
    if (!text) return {};
    watcher::Parser parser;
    auto events = parser.FeedText(*text);
    for (auto& e : parser.Flush()) events.push_back(e);
    return events;
  }

  fs::path dir_;
  Prepared prepared_;
};

TEST(SimNames, AccountDirAndPort) {
  // FNV-1a's published values: "a" 0xe40c292c, "foobar" 0xbf9cf968.
  EXPECT_EQ(Account("a"), "3002220");
  EXPECT_EQ(Account("foobar"), "7735720");
  EXPECT_EQ(Account("FooBar"), "7735720");
  EXPECT_EQ(Account(""), "7136261");  // the bare offset basis, still seven digits

  EXPECT_EQ(Dir("Tester"), fs::temp_directory_path() / "QuarryVane-sim-tester");
  EXPECT_EQ(Port("Tester"), 47906 + 7 * (Account("Tester")[0] - '0'));
  EXPECT_NE(Dir("Alice"), Dir("Bob"));
  EXPECT_NE(Port("Alice"), Port("Bob"));
  EXPECT_EQ(Dir("ALICE"), Dir("alice"));
  {
    // A temporary folder setting that names no folder falls back instead of throwing.
    std::string saved = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    ::setenv("TMPDIR", "/nonexistent/qv", 1);
    EXPECT_EQ(Dir("Ann"), fs::path("/tmp/QuarryVane-sim-ann"));
    if (saved.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", saved.c_str(), 1);
    }
  }

  EXPECT_TRUE(NameUsable("Élise 2"));
  EXPECT_FALSE(NameUsable("../x"));
  EXPECT_FALSE(NameUsable("a\\b"));
}

TEST_F(SimTest, PrepareMakesAFreshSessionBesideTheScreenshots) {
  EXPECT_EQ(prepared_.game, dir_ / "game");
  EXPECT_EQ(prepared_.shots, dir_ / "shots");
  EXPECT_EQ(prepared_.session.parent_path(), dir_ / "game" / "Logs");
  auto name = prepared_.session.filename().string();
  ASSERT_EQ(name.size(), std::string("log_2024.05.01_12-30-05_sim").size()) << name;
  EXPECT_TRUE(name.starts_with("log_2") && name.ends_with("_sim")) << name;
  EXPECT_EQ(name[8], '.');
  EXPECT_EQ(name[14], '_');
  EXPECT_EQ(name[17], '-');
  for (auto& d : {prepared_.session, prepared_.shots, prepared_.game}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 0777, 0755u) << d;
  }

  // A folder that cannot be made is an error naming it.
  std::ofstream(dir_ / "file") << "x";
  auto bad = Prepare(dir_ / "file");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("file"), std::string::npos) << bad.error().message;
}

TEST_F(SimTest, MenuWritesNothingAndUnknownMapFails) {
  auto c = Config("menu");
  bool loaded = false;
  c.load = [&](std::stop_token) -> Result<std::shared_ptr<const data::DB>> {
    loaded = true;
    return Fail("no data");
  };
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(RunUntil(c, [&] { return std::chrono::steady_clock::now() - start > 300ms; }));
  EXPECT_FALSE(loaded);
  EXPECT_TRUE(fs::is_empty(prepared_.session));
  EXPECT_TRUE(fs::is_empty(prepared_.shots));

  c.map = "customs";
  auto failed = RunUntil(c, [] { return false; });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "no data");

  c = Config("nowhere");  // the game data the simulator loads itself
  failed = RunUntil(c, [] { return false; });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "unknown map \"nowhere\"");
  EXPECT_TRUE(fs::is_empty(prepared_.session));
  EXPECT_TRUE(fs::is_empty(prepared_.shots));
}

TEST(SimWalk, WaypointsAndLegs) {
  auto extract = [](double x, double z) {
    data::Extract e;
    e.Position = {x, 1, z};
    return e;
  };
  struct Case {
    const char* name;
    std::vector<data::Extract> extracts;
    std::vector<std::array<double, 3>> way;
  };
  const Case cases[] = {
      {"none", {}, {{0, 0, 0}, {50, 0, 50}}},
      {"one", {extract(10, -20)}, {{10, 1, -20}, {0, 0, 0}, {50, 0, 50}}},
      {"two", {extract(1, 2), extract(3, 4)}, {{1, 1, 2}, {3, 1, 4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    data::GameMap m;
    m.Extracts = c.extracts;
    auto way = Waypoints(m);
    ASSERT_EQ(way.size(), c.way.size());
    for (size_t i = 0; i < way.size(); ++i) {
      EXPECT_EQ(way[i].X, c.way[i][0]);
      EXPECT_EQ(way[i].Y, c.way[i][1]);
      EXPECT_EQ(way[i].Z, c.way[i][2]);
    }
  }

  // Three way points, starting on the second leg: B to C, then C back round to A.
  std::vector<data::Vec3> way = {{0, 0, 0}, {100, 10, 0}, {100, 10, -50}};
  struct Shot {
    int64_t i;
    double x, y, z, heading_deg;
  };
  const Shot shots[] = {
      {0, 100, 10, 0, 180},                  // first of a leg: exactly on its starting point, facing -Z
      {9, 100, 10, -45, 180},                // tenth: 90% of the way
      {10, 100, 10, -50, -63.434948822922},  // next leg starts on the next point
      {19, 10, 1, -5, -63.434948822922},
      {30, 100, 10, 0, 180},  // round again
  };
  for (const auto& s : shots) {
    SCOPED_TRACE(s.i);
    auto spot = WalkSpot(way, 1, s.i);
    EXPECT_NEAR(spot.pos.X, s.x, 1e-9);
    EXPECT_NEAR(spot.pos.Y, s.y, 1e-9);
    EXPECT_NEAR(spot.pos.Z, s.z, 1e-9);
    EXPECT_NEAR(spot.heading * 180 / M_PI, s.heading_deg, 1e-6);
  }
}

// The screenshot names parse back to the written spot and heading, counter and all.
TEST(SimWalk, NamesParseBack) {
  std::tm at{};
  at.tm_year = 124, at.tm_mon = 4, at.tm_mday = 1, at.tm_hour = 9, at.tm_min = 5;
  struct Case {
    Spot spot;
    int64_t i;
    double yaw;
    const char* name;
  };
  const Case cases[] = {
      {{{1.5, 2, -3.25}, M_PI / 2},
       13,
       90,
       "2024-05-01[09-05]_1.50, 2.00, -3.25_0.00000, 0.70711, 0.00000, 0.70711_0.00 (3).png"},
      {{{-120.456, -0.004, 77.126}, -M_PI / 2}, 0, 270, nullptr},
      {{{0, 0, 0}, M_PI}, 9, 180, nullptr},
      {{{10, 0, 10}, 0}, 20, 0, nullptr},
  };
  for (const auto& c : cases) {
    auto name = ShotName(at, c.spot, c.i);
    SCOPED_TRACE(name);
    if (c.name) {
      EXPECT_EQ(name, c.name);
    }
    EXPECT_TRUE(name.ends_with(" (" + std::to_string(c.i % 10) + ").png"));
    position::ShotPosition p;
    ASSERT_TRUE(position::Parse(name, p));
    EXPECT_EQ(p.X, std::round(c.spot.pos.X * 100) / 100);
    EXPECT_EQ(p.Y, std::round(c.spot.pos.Y * 100) / 100);
    EXPECT_EQ(p.Z, std::round(c.spot.pos.Z * 100) / 100);
    EXPECT_TRUE(p.HasYaw);
    EXPECT_NEAR(std::fmod(p.Yaw + 360 - c.yaw + 180, 360) - 180, 0, 0.01);
  }
}

TEST_F(SimTest, RaidOnAMapWithAFriendAndAQuest) {
  auto c = Config("customs");
  c.peer = "Bob";
  c.offset = 2;
  std::shared_ptr<const data::DB> db;
  c.load = [&](std::stop_token stop) {
    // The simulator's own way, watched: its cache is its own folder's.
    data::FetcherConfig fc;
    fc.cache_dir = dir_ / "simdata";
    fc.timeout = 1s;
    data::Fetcher fetcher(std::move(fc));
    auto got = data::Load(stop, fetcher, "regular", std::chrono::hours(1000));
    if (got) db = *got;
    return got;
  };
  ASSERT_TRUE(RunUntil(c, [&] { return fs::exists(prepared_.shots) && Shots().size() >= 12; }));
  ASSERT_TRUE(db);

  // The logs read as the game's own would.
  auto app = Events("sim application_000.log");
  std::vector<std::string> kinds;
  for (auto& e : app) kinds.push_back(e.Kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"mode", "account", "mode", "map", "raid_start", "mode"}));
  ASSERT_EQ(app.size(), 6u);
  EXPECT_EQ(app[0].Mode, "regular");
  EXPECT_EQ(app[1].Account, Account("Alice"));
  ASSERT_TRUE(db->ResolveMap(app[3].Map));
  EXPECT_EQ(db->ResolveMap(app[3].Map)->NormalizedName, "customs");
  auto age = std::chrono::system_clock::now() - app[0].Time;
  EXPECT_TRUE(age >= -1s && age < 60s) << "lines carry the local time";

  auto push = Events("sim push-notifications_000.log");
  ASSERT_EQ(push.size(), 3u);
  EXPECT_EQ(push[0].Kind, "group_add");
  EXPECT_EQ(push[0].Aid, Account("Bob"));
  EXPECT_EQ(push[0].Nick, "Bob");
  EXPECT_EQ(push[1].Kind, "quest");
  EXPECT_EQ(push[1].QuestStatus, "accepted");
  EXPECT_EQ(push[2].Kind, "quest");
  EXPECT_EQ(push[2].QuestStatus, "completed");
  EXPECT_EQ(push[2].QuestID, push[1].QuestID);
  auto task = db->Tasks.find(push[1].QuestID);
  ASSERT_NE(task, db->Tasks.end());
  bool zone_here = false;
  for (auto& o : task->second.Objectives) {
    for (auto& z : o.Zones) zone_here |= z.Map == "customs";
  }
  EXPECT_TRUE(zone_here) << "the quest has a place on the simulated map";

  // The walk starts on the third extract and faces along each leg.
  auto way = Waypoints(db->Maps.at("customs"));
  ASSERT_GE(way.size(), 4u);
  auto names = Shots();
  for (int64_t i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    auto want = WalkSpot(way, 2, i);
    std::string tail = ShotName(std::tm{}, want, i);
    tail = tail.substr(tail.find(']'));
    int found = 0;
    for (auto& n : names) {
      if (n.ends_with(tail)) ++found;
    }
    EXPECT_EQ(found, 1) << tail;
  }
  auto first = WalkSpot(way, 2, 0);
  EXPECT_EQ(first.pos.X, way[2].X);
  EXPECT_EQ(first.pos.Z, way[2].Z);
  for (auto& n : names) {
    auto file = prepared_.shots / n;
    EXPECT_EQ(ReadFile(file)->substr(1, 3), "PNG");
    struct stat st {};
    ::stat(file.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
}

TEST_F(SimTest, OneExtractMapWalksToMadeUpPointsWithoutQuestOrFriend) {
  auto c = Config("solo");
  c.load = [](std::stop_token) -> Result<std::shared_ptr<const data::DB>> {
    auto db = std::make_shared<data::DB>();
    data::GameMap m;
    m.NormalizedName = "solo";
    m.NameID = "Solo";
    data::Extract e;
    e.Position = {100, 2, 100};
    m.Extracts.push_back(e);
    db->Maps["solo"] = m;
    return db;
  };
  ASSERT_TRUE(RunUntil(c, [&] { return Shots().size() >= 21; }));
  auto names = Shots();
  // Legs: the extract to (0, 0, 0), then on to (50, 0, 50); the tenth of the first leg 90% down.
  for (auto tail : {"]_100.00, 2.00, 100.00_", "]_10.00, 0.20, 10.00_", "]_0.00, 0.00, 0.00_",
                    "]_45.00, 0.00, 45.00_", "]_50.00, 0.00, 50.00_"}) {
    bool seen = false;
    for (auto& n : names) seen |= n.find(tail) != std::string::npos;
    EXPECT_TRUE(seen) << tail;
  }
  EXPECT_FALSE(fs::exists(prepared_.session / "sim push-notifications_000.log"));
  auto app = Events("sim application_000.log");
  ASSERT_EQ(app.size(), 4u);
  EXPECT_EQ(app[2].Map, "Solo");
}

}  // namespace
}  // namespace qv::sim
