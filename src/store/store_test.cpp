#include "store/store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/random.h"
#include "store/sqlite.h"

namespace qv::store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Time Ms(int64_t ms) { return FromUnixMillis(ms); }

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv-store-" + RandomHex(6));
    fs::create_directories(dir_);
    path_ = dir_ / "quarryvane.db";
    auto s = Store::Open(path_);
    ASSERT_TRUE(s) << s.error().message;
    store_ = std::move(*s);
  }
  void TearDown() override {
    if (store_) store_->Close();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A second, plain connection for looking under the store.
  int64_t Count(const std::string& sql) {
    auto db = sql::Db::Open(path_);
    auto st = sql::Stmt::Prepare(*db, sql);
    EXPECT_TRUE(st) << st.error().message;
    auto row = st->Step();
    return row && *row ? st->Int(0) : -1;
  }
  void Exec(const char* sql) {
    auto db = sql::Db::Open(path_);
    ASSERT_TRUE(db->Exec(sql));
  }

  int64_t Start(const std::string& map, int64_t started) {
    auto id = store_->StartRaid(map, "regular", Ms(started));
    EXPECT_TRUE(id) << id.error().message;
    return id.value_or(0);
  }

  fs::path dir_, path_;
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, NewFileHasSchemaInWalAndReopeningKeepsRows) {
  EXPECT_EQ(Count("SELECT count(*) FROM sqlite_master WHERE name IN "
                  "('raids','positions','quests','positions_raid')"),
            4);
  int64_t id = Start("customs", 1000);
  ASSERT_TRUE(store_->AddPoint(id, Point{.TS = 5, .X = 1}));
  ASSERT_TRUE(store_->Close());
  EXPECT_FALSE(store_->StartRaid("customs", "regular", Ms(1)));  // closed handle reports, not crashes

  auto again = Store::Open(path_);
  ASSERT_TRUE(again) << again.error().message;
  auto raids = (*again)->Raids("", 10);
  ASSERT_TRUE(raids);
  ASSERT_EQ(raids->size(), 1u);
  EXPECT_EQ((*raids)[0], (Raid{id, "customs", "regular", 1000, 0, 1}));
  EXPECT_TRUE(fs::exists(path_.string() + "-wal"));
  store_ = std::move(*again);
}

std::string Bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A damaged history stops the start with a message that names the file and the way out, wherever the
// damage sits, and the file is left exactly as it was.
TEST_F(StoreTest, DamagedFileIsRefusedUnchangedWithTheWayOut) {
  // A history of several pages: the raids table's pages come first, the points' after them.
  for (int r = 0; r < 3; ++r) {
    int64_t id = Start("customs", 1000 + r);
    for (int i = 0; i < 400; ++i) {
      ASSERT_TRUE(store_->AddPoint(id, Point{.TS = i, .X = double(i), .Shot = std::string(40, 'a' + r)}));
    }
  }
  store_->Close();
  store_.reset();
  ASSERT_FALSE(fs::exists(path_.string() + "-wal")) << "closing folds the log into the file";
  const std::string sound = Bytes(path_);
  ASSERT_GT(sound.size(), 24u * 4096);

  struct Case {
    const char* name;
    std::function<std::string(std::string)> damage;
  };
  const Case cases[] = {
      {"not a database", [](std::string) { return std::string(4096, 'x'); }},
      {"page in the middle",
       [](std::string b) {
         for (size_t i = 20 * 4096; i < 21 * 4096; ++i) b[i] = static_cast<char>(i * 7);
         return b;
       }},
      {"last page",
       [](std::string b) {
         for (size_t i = b.size() - 4096 + 8; i < b.size(); ++i) b[i] = '\xff';
         return b;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path bad = dir_ / "damaged.db";
    fs::remove(bad);
    { std::ofstream(bad, std::ios::binary) << c.damage(sound); }
    const std::string before = Bytes(bad);
    auto s = Store::Open(bad);
    ASSERT_FALSE(s);
    const std::string& why = s.error().message;
    EXPECT_TRUE(why.starts_with(bad.string() + " is damaged (")) << why;
    EXPECT_NE(why.find("move it out of the way"), std::string::npos) << why;
    EXPECT_EQ(Bytes(bad), before) << "the failed open changed the file";
    EXPECT_FALSE(fs::exists(bad.string() + "-wal") && fs::file_size(bad.string() + "-wal") > 0);
  }
  // The sound file still opens.
  auto again = Store::Open(path_);
  ASSERT_TRUE(again) << again.error().message;
  store_ = std::move(*again);
}

// Damage that shows only after the start: nothing more is written into the file.
TEST_F(StoreTest, DamageFoundLaterStopsEveryWrite) {
  int64_t id = Start("customs", 1000);
  ASSERT_TRUE(store_->AddPoint(id, Point{.TS = 1}));
  // Another connection points the positions table at a page that does not exist.
  // (The table made afterwards tells the store's connection that the schema changed.)
  Exec(
      "PRAGMA writable_schema = ON; UPDATE sqlite_master SET rootpage = 9999 WHERE name = 'positions';"
      "PRAGMA writable_schema = OFF; CREATE TABLE bump(x);");
  auto raids = store_->Raids("", 10);
  ASSERT_FALSE(raids);
  const std::string file = Bytes(path_), log = Bytes(path_.string() + "-wal");
  auto point = store_->AddPoint(id, Point{.TS = 2});
  ASSERT_FALSE(point);
  EXPECT_NE(point.error().message.find("damaged"), std::string::npos) << point.error().message;
  auto start = store_->StartRaid("woods", "regular", Ms(5));
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().message, "history file is damaged; nothing more is written to it");
  EXPECT_FALSE(store_->SaveQuest("p", "regular", "q", QuestState{.Status = "accepted"}));
  EXPECT_TRUE(Bytes(path_) == file && Bytes(path_.string() + "-wal") == log)
      << "written after the damage showed";
}

TEST_F(StoreTest, RaidEndsOnceAndUnknownIdChangesNothing) {
  int64_t a = Start("customs", 1000);
  int64_t b = Start("customs", 2000);
  EXPECT_GT(b, a);
  ASSERT_TRUE(store_->EndRaid(a, Ms(1500)));
  ASSERT_TRUE(store_->EndRaid(a, Ms(9999)));
  ASSERT_TRUE(store_->EndRaid(12345, Ms(9999)));
  auto raids = store_->Raids("customs", 10);
  ASSERT_TRUE(raids);
  ASSERT_EQ(raids->size(), 2u);
  EXPECT_EQ((*raids)[1].ID, a);
  EXPECT_EQ((*raids)[1].Ended, 1500);
  EXPECT_EQ((*raids)[0].Ended, 0);
}

TEST_F(StoreTest, RaidsFilterByMapCountPointsNewestFirstWithinLimit) {
  int64_t old_woods = Start("woods", 100);
  int64_t customs = Start("customs", 300);
  int64_t woods = Start("woods", 200);
  int64_t nomap = Start("", 400);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store_->AddPoint(woods, Point{.TS = i}));
  ASSERT_TRUE(store_->AddPoint(0, Point{.TS = 1}));  // belongs to no raid

  struct Case {
    std::string map;
    int64_t limit;
    std::vector<std::pair<int64_t, int64_t>> want;  // id, points
  } cases[] = {
      {"", 50, {{nomap, 0}, {customs, 0}, {woods, 3}, {old_woods, 0}}},
      {"", 2, {{nomap, 0}, {customs, 0}}},
      {"woods", 50, {{woods, 3}, {old_woods, 0}}},
      {"lighthouse", 50, {}},
  };
  for (const auto& c : cases) {
    auto raids = store_->Raids(c.map, c.limit);
    ASSERT_TRUE(raids);
    std::vector<std::pair<int64_t, int64_t>> got;
    for (const auto& r : *raids) got.emplace_back(r.ID, r.Points);
    EXPECT_EQ(got, c.want) << "map '" << c.map << "' limit " << c.limit;
  }
}

TEST_F(StoreTest, PointsComeBackInTimeOrderWithAllFields) {
  int64_t id = Start("customs", 1);
  Point late{
      .TS = 20, .X = 1.5, .Y = -2.25, .Z = 3, .Yaw = 90.5, .HasYaw = true, .Floor = "2F", .Shot = "b.png"};
  Point early{.TS = 10, .X = -7, .Y = 0.5, .Z = 8};
  ASSERT_TRUE(store_->AddPoint(id, late));
  ASSERT_TRUE(store_->AddPoint(id, early));
  // A row written by another writer with NULLs in the optional columns.
  Exec("INSERT INTO positions(raid_id, ts, x, y, z) VALUES(1, 30, 0, 0, 0)");

  auto pts = store_->Points(id);
  ASSERT_TRUE(pts);
  ASSERT_EQ(pts->size(), 3u);
  EXPECT_EQ((*pts)[0], early);
  EXPECT_EQ((*pts)[1], late);
  EXPECT_EQ((*pts)[2], (Point{.TS = 30}));
  EXPECT_TRUE(store_->Points(999)->empty());

  EXPECT_EQ(ToJson(late).dump(),
            R"({"ts":20,"x":1.5,"y":-2.25,"z":3.0,"yaw":90.5,"hasYaw":true,"floor":"2F","shot":"b.png"})");
  EXPECT_EQ(ToJson(early).dump(), R"({"ts":10,"x":-7.0,"y":0.5,"z":8.0,"yaw":0.0,"hasYaw":false})");
}

TEST_F(StoreTest, HeatUsesOnlyTheFiftyNewestRaidsOfTheMap) {
  // Start times run against insertion order so a wrong order (by id) would pick other raids.
  std::vector<int64_t> ids;
  for (int i = 0; i < 52; ++i) ids.push_back(Start("customs", 100000 - i * 10));
  for (size_t i = 0; i < ids.size(); ++i) {
    ASSERT_TRUE(store_->AddPoint(ids[i], Point{.TS = 1, .X = double(i), .Z = -double(i)}));
  }
  int64_t other = Start("woods", 200000);
  ASSERT_TRUE(store_->AddPoint(other, Point{.TS = 1, .X = 999, .Z = 999}));

  auto heat = store_->Heat("customs", 50);
  ASSERT_TRUE(heat);
  std::set<double> xs;
  for (const auto& h : *heat) {
    EXPECT_EQ(h[1], -h[0]);
    xs.insert(h[0]);
  }
  EXPECT_EQ(heat->size(), 50u);
  EXPECT_FALSE(xs.contains(50));  // the two oldest-started
  EXPECT_FALSE(xs.contains(51));
  EXPECT_FALSE(xs.contains(999));
  EXPECT_EQ(HeatJson({{1.5, -2}}).dump(), "[[1.5,-2.0]]");
}

TEST_F(StoreTest, PruneKeepsTheNewestStartedRaidsAndDropsStrayPoints) {
  std::vector<int64_t> ids;
  // The oldest-started raid is inserted last, so pruning by id would keep the wrong one.
  for (int i = 0; i < 200; ++i) ids.push_back(Start("customs", 1000 + i));
  int64_t oldest = Start("customs", 5);
  for (int64_t id : {ids.front(), ids.back(), oldest}) ASSERT_TRUE(store_->AddPoint(id, Point{.TS = id}));
  ASSERT_TRUE(store_->AddPoint(0, Point{.TS = 1}));

  ASSERT_TRUE(store_->Prune(200));
  EXPECT_EQ(Count("SELECT count(*) FROM raids"), 200);
  EXPECT_EQ(Count("SELECT count(*) FROM raids WHERE id = " + std::to_string(oldest)), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM positions"), 2);
  EXPECT_TRUE(store_->Points(oldest)->empty());

  // Ids are never handed out again after a delete.
  EXPECT_GT(Start("customs", 1), oldest);
}

TEST_F(StoreTest, QuestRowsAreUpsertedDeletedWhenEmptyAndBadRowsSkipped) {
  int64_t now = 1'700'000'000'000;
  store_->SetClock([&] { return Ms(now); });
  QuestState accepted{.Status = "accepted", .Updated = Ms(5), .Source = "log"};
  QuestState completed{.Status = "completed", .Updated = Ms(6), .Source = "manual", .Done = {{"o1", true}}};

  ASSERT_TRUE(store_->SaveQuest("default", "pve", "q1", accepted));
  now += 1000;
  ASSERT_TRUE(store_->SaveQuest("default", "pve", "q1", completed));
  ASSERT_TRUE(store_->SaveQuest("default", "pve", "q2", accepted));
  ASSERT_TRUE(store_->SaveQuest("default", "regular", "q1", accepted));
  EXPECT_EQ(Count("SELECT count(*) FROM quests WHERE profile='default' AND mode='pve' AND quest='q1'"), 1);
  EXPECT_EQ(Count("SELECT updated FROM quests WHERE mode='pve' AND quest='q1'"), now);

  // Ticked objectives keep a row alive without a status; with neither it goes.
  ASSERT_TRUE(store_->SaveQuest("default", "pve", "q2", QuestState{.Done = {{"o", false}}}));
  ASSERT_TRUE(store_->SaveQuest("default", "pve", "q1", QuestState{.Updated = Ms(9), .Source = "manual"}));
  Exec("INSERT INTO quests VALUES('default', 'pve', 'broken', '{not json', 1)");

  auto loaded = store_->LoadQuests("default", "pve");
  ASSERT_TRUE(loaded) << loaded.error().message;
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ(loaded->at("q2").Done, (std::map<std::string, bool>{{"o", false}}));
  EXPECT_EQ(store_->LoadQuests("default", "regular")->at("q1"), accepted);
  EXPECT_TRUE(store_->LoadQuests("abc", "pve")->empty());
}

TEST_F(StoreTest, ConcurrentCallersShareTheOneConnection) {
  int64_t id = Start("customs", 1);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        EXPECT_TRUE(store_->AddPoint(id, Point{.TS = t * 100 + i}));
        EXPECT_TRUE(store_->Raids("", 5));
      }
    });
  }
  threads.clear();
  EXPECT_EQ(store_->Points(id)->size(), 200u);
}

TEST(QuestStateJson, EncodesKeysInOrderAndTimesAsShortRfc3339) {
  QuestState s{.Status = "completed",
               .Updated = Ms(1'765'767'845'250),
               .Source = "log",
               .Done = {{"b", true}, {"a", true}}};
  EXPECT_EQ(
      EncodeQuestState(s),
      R"({"status":"completed","updated":"2025-12-15T03:04:05.25Z","source":"log","done":{"a":true,"b":true}})");
  EXPECT_EQ(EncodeQuestState(QuestState{.Status = "accepted"}),
            R"({"status":"accepted","updated":"1970-01-01T00:00:00Z","source":""})");
  EXPECT_EQ(FormatTime(Time(std::chrono::nanoseconds(1'000'000'007))), "1970-01-01T00:00:01.000000007Z");
}

TEST(QuestStateJson, DecodesWhatWritersProduceAndRejectsWrongKinds) {
  struct Case {
    std::string text;
    bool ok;
    int64_t updated_ms = 0;
  } cases[] = {
      {R"({"status":"accepted","updated":"2025-12-15T03:04:05.25Z","source":"log","extra":1})", true,
       1'765'767'845'250},
      {R"({"status":"failed","updated":"2025-12-15T04:04:05.25+01:00","source":"import"})", true,
       1'765'767'845'250},
      {R"({"status":"accepted","updated":"0001-01-01T00:00:00Z","source":""})", true, 0},
      {R"({"done":{"x":false}})", true, 0},
      {R"({"status":1})", false},
      {R"({"status":"accepted","updated":"yesterday"})", false},
      {R"({"status":"accepted","updated":"2025-02-30T00:00:00Z"})", false},
      {R"({"done":["x"]})", false},
      {R"({"done":{"x":"yes"}})", false},
      {R"(["status"])", false},
  };
  for (const auto& c : cases) {
    auto s = DecodeQuestState(c.text);
    EXPECT_EQ(s.has_value(), c.ok) << c.text;
    if (s && c.ok) {
      EXPECT_EQ(UnixMillis(s->Updated), c.updated_ms) << c.text;
    }
  }
  QuestState s{
      .Status = "completed", .Updated = Ms(1234), .Source = "manual", .Done = {{"a", true}, {"b", false}}};
  EXPECT_EQ(DecodeQuestState(EncodeQuestState(s)), s);
}

}  // namespace
}  // namespace qv::store
