#include "quests/tracker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "base/random.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace qv::quests {
namespace {

namespace fs = std::filesystem;

Time Ms(int64_t ms) { return FromUnixMillis(ms); }

struct Call {
  std::string quest;
  State state;
};

TEST(TrackerTest, AutomaticSourcesNeverMoveAQuestBackwards) {
  struct Case {
    const char* name;
    std::string before;  // status already held; "" for a quest never heard of
    std::string status, source;
    bool changed;
    std::string after;
  } cases[] = {
      {"live accepted after completed", "completed", "accepted", "log", false, "completed"},
      {"live failed after completed", "completed", "failed", "log", false, "completed"},
      {"imported accepted after failed", "failed", "accepted", "import", false, "failed"},
      {"live accepted twice", "accepted", "accepted", "log", false, "accepted"},
      {"completed replaces anything", "failed", "completed", "log", true, "completed"},
      {"manual may go backwards", "completed", "accepted", "manual", true, "accepted"},
      {"manual reset", "completed", "", "manual", true, ""},
      {"manual reset of a quest never heard of", "", "", "manual", false, ""},
      {"unknown text never replaces a known one", "accepted", "started", "log", false, "accepted"},
      {"unknown text replaces nothing yet", "", "started", "log", true, "started"},
      {"unknown text replaces another unknown one", "started", "paused", "log", true, "paused"},
      {"a known status replaces unknown text", "started", "accepted", "log", true, "accepted"},
  };
  for (const auto& c : cases) {
    std::vector<Call> calls;
    Tracker t([&](const std::string& q, const State& s) { calls.push_back({q, s}); });
    if (!c.before.empty()) t.Load({{"q", State{.Status = c.before, .Updated = Ms(1), .Source = "log"}}});
    EXPECT_EQ(t.Apply("q", c.status, c.source, Ms(50)), c.changed) << c.name;
    auto snap = t.Snapshot();
    EXPECT_EQ(snap.contains("q") ? snap["q"].Status : "", c.after) << c.name;
    ASSERT_EQ(calls.size(), c.changed ? 1u : 0u) << c.name;
    if (c.changed) {
      EXPECT_EQ(calls[0].quest, "q") << c.name;
      EXPECT_EQ(calls[0].state, (State{.Status = c.after, .Updated = Ms(50), .Source = c.source})) << c.name;
    } else if (!c.before.empty()) {
      EXPECT_EQ(snap["q"].Updated, Ms(1)) << c.name;  // an ignored event leaves the state as it was
    }
  }
}

TEST(TrackerTest, ManualStatusOfThePageAction) {
  EXPECT_EQ(ManualStatus(""), "");
  EXPECT_EQ(ManualStatus("reset"), "");
  for (const char* s : {"accepted", "failed", "completed"}) EXPECT_EQ(ManualStatus(s), s);
  for (const char* s : {"available", "Completed", "locked"}) EXPECT_EQ(ManualStatus(s), std::nullopt) << s;
}

TEST(TrackerTest, SnapshotsAndHookCopiesDoNotFollowLaterChanges) {
  std::vector<Call> calls;
  Tracker t([&](const std::string& q, const State& s) { calls.push_back({q, s}); }, [] { return Ms(7); });
  t.SetDone("q", "o1", true);
  States snap = t.Snapshot();
  t.SetDone("q", "o2", true);
  t.Apply("q", "accepted", "log", Ms(9));
  EXPECT_EQ(snap.at("q"), (State{.Updated = Ms(7), .Done = {{"o1", true}}}));
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].state.Done.size(), 1u);
  // Ticking stamps the time but keeps status and source; the status keeps the ticks.
  EXPECT_EQ(
      t.Snapshot().at("q"),
      (State{.Status = "accepted", .Updated = Ms(9), .Source = "log", .Done = {{"o1", true}, {"o2", true}}}));
}

// The tracker wired to a real history store the way the program wires it.
class TrackerStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv-quests-" + RandomHex(6));
    fs::create_directories(dir_);
    auto s = store::Store::Open(dir_ / "quarryvane.db");
    ASSERT_TRUE(s) << s.error().message;
    store_ = std::move(*s);
  }
  void TearDown() override {
    store_->Close();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::unique_ptr<Tracker> Make(std::string profile, std::string mode) {
    return std::make_unique<Tracker>([this, profile, mode](const std::string& q, const State& s) {
      ++saves_;
      ASSERT_TRUE(store_->SaveQuest(profile, mode, q, s));
    });
  }
  States Stored(const std::string& profile, const std::string& mode) {
    auto loaded = store_->LoadQuests(profile, mode);
    EXPECT_TRUE(loaded) << loaded.error().message;
    return loaded.value_or(States{});
  }
  void Exec(const std::string& sql) {
    auto db = store::sql::Db::Open(dir_ / "quarryvane.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec(sql.c_str()));
  }

  fs::path dir_;
  std::unique_ptr<store::Store> store_;
  int saves_ = 0;
};

TEST_F(TrackerStoreTest, ResetsAndUntickingDeleteOnlyRowsWithNothingLeft) {
  auto t = Make("A", "pve");
  t->Apply("ticked", "completed", "log", Ms(1));
  t->SetDone("ticked", "o1", true);
  t->Apply("plain", "accepted", "log", Ms(2));
  t->SetDone("unticked", "o1", true);

  EXPECT_TRUE(t->Apply("ticked", "", "manual", Ms(3)));
  EXPECT_TRUE(t->Apply("plain", "", "manual", Ms(3)));
  t->SetDone("unticked", "o1", false);
  States stored = Stored("A", "pve");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored["ticked"].Status, "");
  EXPECT_EQ(stored["ticked"].Done, (std::map<std::string, bool>{{"o1", true}}));
  EXPECT_EQ(t->Snapshot().size(), 1u);

  int before = saves_;
  EXPECT_FALSE(t->Apply("never-heard-of", "", "manual", Ms(4)));
  EXPECT_EQ(saves_, before);
}

TEST_F(TrackerStoreTest, ResetForgetsOnlyTheCurrentProfileAndMode) {
  for (auto [profile, mode] : {std::pair{"A", "regular"}, {"B", "pve"}, {"A", "pve"}}) {
    auto t = Make(profile, mode);
    t->Apply("q1", "accepted", "log", Ms(1));
    t->SetDone("q2", "o", true);
  }
  auto a = Make("A", "pve");
  a->Load(Stored("A", "pve"));
  a->Reset();
  EXPECT_TRUE(a->Snapshot().empty());
  EXPECT_TRUE(Stored("A", "pve").empty());
  EXPECT_EQ(Stored("A", "regular").size(), 2u);
  EXPECT_EQ(Stored("B", "pve").size(), 2u);
}

TEST_F(TrackerStoreTest, StatesSurviveTheRoundTripThroughTheStore) {
  auto t = Make("A", "pve");
  t->Apply("q1", "completed", "import", Time(std::chrono::nanoseconds(1'765'767'845'250'000'100)));
  t->SetDone("q1", "o1", true);
  t->Apply("q2", "failed", "manual", Ms(1'765'767'845'000));
  auto again = Make("A", "pve");
  again->Load(Stored("A", "pve"));
  EXPECT_EQ(again->Snapshot(), t->Snapshot());
}

TEST_F(TrackerStoreTest, AStoredStateThatDoesNotDecodeCostsOnlyThatQuest) {
  fs::path log_file = dir_ / "quarryvane.log";
  ASSERT_TRUE(log::Open(log_file));
  auto t = Make("A", "pve");
  t->Apply("good", "accepted", "log", Ms(1));
  const char* bad[] = {
      "{not json",
      "",
      R"(["status","accepted"])",
      R"({"status":3})",
      R"({"status":"accepted","updated":"yesterday"})",
      R"({"status":"accepted","updated":"2026-02-30T00:00:00Z"})",
      R"({"done":["o1"]})",
      R"({"done":{"o1":1}})",
  };
  int i = 0;
  for (const char* text : bad) {
    std::string quoted;
    for (const char* p = text; *p; ++p) quoted += *p == '\'' ? std::string("''") : std::string(1, *p);
    Exec("INSERT INTO quests VALUES('A', 'pve', 'bad" + std::to_string(i++) + "', '" + quoted + "', 1)");
  }
  // Unknown keys and a kept false are no reason to skip.
  Exec(
      R"(INSERT INTO quests VALUES('A', 'pve', 'odd', '{"status":"failed","x":[1],"done":{"o":false}}', 1))");

  States loaded = Stored("A", "pve");
  log::Close();
  EXPECT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded["good"].Status, "accepted");
  EXPECT_EQ(loaded["odd"].Done, (std::map<std::string, bool>{{"o", false}}));
  std::ifstream in(log_file);
  std::stringstream text;
  text << in.rdbuf();
  for (int k = 0; k < i; ++k)
    EXPECT_THAT(text.str(), ::testing::HasSubstr("\"bad" + std::to_string(k) + "\""));
}

TEST(TrackerTest, HookSeesConcurrentChangesInTheOrderTheyWereMade) {
  // Each tick is stamped from a counter, so stamps rise in the order the changes were made.
  std::atomic<int64_t> clock{0};
  std::mutex mu;
  std::vector<int64_t> stamps;
  std::map<std::string, State> saved;
  Tracker t(
      [&](const std::string& q, const State& s) {
        std::lock_guard lock(mu);
        stamps.push_back(UnixMillis(s.Updated));
        if (s.Empty()) {
          saved.erase(q);
        } else {
          saved[q] = s;
        }
      },
      [&] { return Ms(++clock); });
  {
    std::vector<std::jthread> threads;
    for (int w = 0; w < 4; ++w) {
      threads.emplace_back([&, w] {
        for (int i = 0; i < 500; ++i)
          t.SetDone("q" + std::to_string(i % 2), "o" + std::to_string(w), i % 3 != 0);
      });
    }
  }
  ASSERT_EQ(stamps.size(), 2000u);
  EXPECT_TRUE(std::ranges::is_sorted(stamps));
  EXPECT_EQ(saved, t.Snapshot());
}

}  // namespace
}  // namespace qv::quests
