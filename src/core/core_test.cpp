/*
 * Checks the core from the outside: a table of views runs through the status line, and a core
 * built on a temporary folder is watched through subscriber queues and its view JSON. Publish puts
 * a message in the queues directly, while Changed, reached through the test peer, leads to a state
 * push that comes later, so those tests sleep or poll before counting. The fixture's core and the
 * test share one config store, so a setting changed there shows in the next view. The last test
 * runs the periodic job runner alone, with real sleeps and wide limits.
 */
#include "core/core.h"
#include "core/test_peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "base/random.h"
#include "base/sync.h"

namespace qv::core {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(StatusLine, FirstMatchingRowWins) {
  auto friend_in = [](std::string map, bool raid) {
    FriendView f;
    f.map = std::move(map);
    f.raid = raid;
    return f;
  };
  struct Case {
    std::string name;
    std::function<void(View&)> set;
    std::string level, text, fix;
  };
  std::vector<Case> cases = {
      {"game not found beats a request", [](View& v) { v.requests.push_back({.ID = "p", .Name = "Ann"}); },
       "bad", "Can't find Escape from Tarkov on this PC", "pick_game_folder"},
      {"no screenshot key",
       [](View& v) {
         v.game.found = true;
         // With keyKnown set and the keys left empty, the missing key is certain. The "waiting"
         // case below leaves keyKnown at its default and gets no complaint about a key.
         v.setup.keyKnown = true;
       },
       "bad", "No screenshot key is set in Tarkov", "key_help"},
      {"request once the game is found",
       [](View& v) {
         v.game.found = true;
         v.requests.push_back({.ID = "p", .Name = "Ann"});
         // The raid is on as well, so this row also proves that a request is placed above the raid
         // text.
         v.game.inRaid = true;
       },
       "warn", "Ann wants to share map spots with you", "requests"},
      {"in raid on a map without a name",
       [](View& v) {
         v.game.found = true;
         v.game.inRaid = true;
         // Having an own spot removes the "Press your screenshot key" hint; the next case leaves
         // it unset and expects the hint.
         v.me = MeView{};
       },
       "good", "In raid", ""},
      {"two friends here, one elsewhere, no own spot yet",
       [&](View& v) {
         v.game.found = true;
         v.game.inRaid = true;
         v.game.map = "customs";
         v.game.mapName = "Customs";
         // Of these four, the one in woods is on another map and the last is on customs but not in
         // a raid. That leaves the 2 friends in the expected text.
         v.friends = {friend_in("customs", true), friend_in("customs", true), friend_in("woods", true),
                      friend_in("customs", false)};
       },
       "good", "In raid: Customs, 2 friends here. Press your screenshot key to show your spot", ""},
      {"one friend here",
       [&](View& v) {
         v.game.found = true;
         v.game.inRaid = true;
         v.game.map = "woods";
         v.game.mapName = "Woods";
         v.me = MeView{};
         v.friends = {friend_in("woods", true)};
       },
       "good", "In raid: Woods, 1 friend here", ""},
      {"game running",
       [](View& v) {
         v.game.found = true;
         v.game.running = true;
         v.setup.keys = {"Print"};
         v.setup.keyKnown = true;
       },
       "good", "Ready. In a raid, press your screenshot key to show your spot", ""},
      {"waiting", [](View& v) { v.game.found = true; }, "wait", "Waiting for Tarkov", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    View v;
    c.set(v);
    Status s = StatusLine(v);
    EXPECT_EQ(s.level, c.level);
    EXPECT_EQ(s.text, c.text);
    EXPECT_EQ(s.fix, c.fix);
  }
}

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random suffix gives each test its own folder, so runs side by side don't share settings.
    dir_ = fs::temp_directory_path() / ("qv-core-" + RandomHex(6));
    cfg_ = config::Store::Open(dir_).first;
    core_ = Core::New("1.0.3", dir_, cfg_.get(), nullptr, nullptr, Timing{});
  }
  void TearDown() override {
    // The core works on the folder and holds a plain pointer to the store, so it goes first. The
    // store itself lives until the fixture is destroyed.
    core_.reset();
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::unique_ptr<config::Store> cfg_;
  std::unique_ptr<Core> core_;
};

TEST_F(CoreTest, BurstOfChangesGivesOneStatePush) {
  auto [q, unsubscribe] = core_->Subscribe();
  auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {
    core_->Publish("probe");  // any publish is not a state push
    CoreTestPeer::Changed(*core_);
    // Ten sleeps of 4 ms make a burst of at least 40 ms, with each change landing before the push
    // for the first is due.
    std::this_thread::sleep_for(4ms);
  }
  // On a machine so loaded that ten short sleeps outlast the push delay, the burst is no burst.
  if (std::chrono::steady_clock::now() - began > 90ms) GTEST_SKIP() << "machine too busy for a 50 ms burst";
  std::this_thread::sleep_for(300ms);
  int states = 0, probes = 0;
  while (auto m = q->TryPop()) {
    // The comparison adds 0 or 1. The prefix also pins "app" as the first key of the pushed view.
    states += (*m)->starts_with(R"({"t":"state","d":{"app":)");
    probes += **m == R"({"t":"probe"})";
  }
  EXPECT_EQ(states, 1);
  EXPECT_EQ(probes, 10);
  unsubscribe();
}

TEST_F(CoreTest, FullQueueDropsWhileOthersGetEverything) {
  // This queue isn't read until all 100 messages are out, so it fills up; the other is emptied
  // after each publish and never comes near its limit.
  auto [stuck, u1] = core_->Subscribe();
  auto [reader, u2] = core_->Subscribe();
  int got = 0;
  nlohmann::ordered_json d = {{"n", 0}};
  for (int i = 0; i < 100; ++i) {
    d["n"] = i;
    // The message is written out during the call: d changes on the next round, yet the stuck queue
    // still holds n = 0 for the first one.
    core_->Publish("toast", &d);
    while (auto m = reader->TryPop()) ++got;
  }
  EXPECT_EQ(got, 100);
  EXPECT_EQ(stuck->Size(), Queue::kCapacity);
  // The front is still the first message, so a full queue turns away new messages and keeps the
  // old ones.
  EXPECT_EQ(**stuck->TryPop(), R"({"t":"toast","d":{"n":0}})");
  u1();
  u2();
  // Both subscriptions have ended, so this must not reach the reader, whose queue was left empty
  // by the loop.
  core_->Publish("after");
  EXPECT_FALSE(reader->TryPop());
}

TEST_F(CoreTest, ViewHasEveryKeyInOrderAndNoAccessKey) {
  // An ordered parse keeps the keys as they were written; the plain json type would sort them and
  // hide a changed order.
  auto j = nlohmann::ordered_json::parse(*core_->ViewJson());
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  std::vector<std::string> want = {"app",    "status", "game",   "me",     "friends",  "requests", "squads",
                                   "online", "group",  "invite", "update", "settings", "data",     "setup"};
  EXPECT_EQ(keys, want);
  // With nothing to show these are still arrays, not null, unlike "me" and the setup keys below.
  for (auto list : {"friends", "requests", "squads", "group"}) EXPECT_TRUE(j[list].is_array()) << list;
  EXPECT_EQ(j["app"]["version"], "1.0.3");
  EXPECT_EQ(j["settings"]["key"], "");
  EXPECT_NE(cfg_->Get().key, "");
  EXPECT_TRUE(j["me"].is_null());
  EXPECT_TRUE(j["setup"]["keys"].is_null());
  EXPECT_EQ(j["setup"]["needed"], true);
}

TEST_F(CoreTest, EffectiveModeFollowsLogUnlessSettingsFixIt) {
  struct Case {
    std::string setting;
    std::string expect;
  };
  // The log has said nothing yet: regular unless the settings say pve.
  for (auto c :
       std::vector<Case>{{"", "regular"}, {"auto", "regular"}, {"pve", "pve"}, {"regular", "regular"}}) {
    // The core reads this same store, so ViewNow gives the new mode without waiting for a push.
    cfg_->Update([&](config::Settings& s) { s.gameMode = c.setting; });
    EXPECT_EQ(core_->ViewNow().game.mode, c.expect) << c.setting;
  }
}

TEST_F(CoreTest, ChangeWhilePushIsBuiltGivesASecondPush) {
  std::promise<void> building, release;
  auto release_future = release.get_future().share();
  std::atomic<bool> first = true;
  Timing t;
  t.push_delay = 10ms;
  // This hook halts the first push midway so the test can slip in a change. Later pushes must pass
  // straight through: a second set_value on the same promise would throw.
  t.push_building = [&] {
    if (!first.exchange(false)) return;
    building.set_value();
    release_future.wait();
  };
  // Declared after the promises and the flag, so it is destroyed before them; the hook holds
  // references to all of them.
  auto core = Core::New("1.0.3", dir_, cfg_.get(), nullptr, nullptr, t);
  auto [q, unsubscribe] = core->Subscribe();
  CoreTestPeer::Changed(*core);
  // Returns once the first push is inside the hook, which fixes the order without relying on
  // sleeps.
  building.get_future().wait();
  // The push in progress has read its mark already: this change needs a push of its own.
  CoreTestPeer::Changed(*core);
  release.set_value();
  int states = 0;
  // Polls for at most 200 rounds of 5 ms, about a second, and leaves as soon as both pushes are
  // in.
  for (int i = 0; i < 200 && states < 2; ++i) {
    while (auto m = q->TryPop()) states += (*m)->starts_with(R"({"t":"state")");
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(states, 2);
  unsubscribe();
}

TEST(Periodic, RunsAtOnceThenEachPeriodWithoutOverlapAndStopsInBudget) {
  Periodic p;
  // These counters are destroyed before p, so the jobs that use them must have ended by the time
  // Stop returns.
  std::atomic<int> runs = 0, inside = 0, overlaps = 0;
  auto start = std::chrono::steady_clock::now();
  std::atomic<int64_t> first_ms = -1;
  p.Add(20ms, [&](std::stop_token) {
    // The count before the increment is above zero only if another run of this job has not
    // finished yet.
    if (inside++ > 0) ++overlaps;
    if (runs++ == 0) {
      first_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
              .count();
    }
    std::this_thread::sleep_for(30ms);  // longer than the period
    --inside;
  });
  p.Add(1h, [&](std::stop_token stop) { SleepFor(stop, 1h); });  // a long wait that honours the stop request
  std::this_thread::sleep_for(200ms);
  // The second job would sleep for an hour, so Stop can make its 2 s budget only by waking it
  // through its stop token.
  EXPECT_TRUE(p.Stop(2000ms));
  EXPECT_LT(first_ms.load(), 1000);
  EXPECT_EQ(overlaps.load(), 0);
  // 200 ms of 30 ms runs on a 20 ms period that skips missed periods: one run every 40 ms.
  EXPECT_GE(runs.load(), 2);
  // Starts near 0, 40, 80, 120 and 160 ms give about 5 runs. The limits of 2 and 7 leave room for
  // a slow machine, while runs started back to back without skipping stay close to this upper
  // limit.
  EXPECT_LE(runs.load(), 7);
}

}  // namespace
}  // namespace qv::core
