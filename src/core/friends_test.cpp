// Friends in the core: the event receiver driven directly, and whole cores signing in to a real
// qv-server on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/random.h"
#include "core/core.h"
#include "core/test_peer.h"
#include "detect/detect.h"
#include "friends/identity.h"
#include "netx/http.h"
#include "service.h"
#include "shared/auth.h"
#include "store/store.h"
#include "watcher/log_parser.h"

namespace qv::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using P = CoreTestPeer;
using nlohmann::json;

template <class F>
bool WaitFor(F ok, std::chrono::milliseconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (ok()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return ok();
}

class Shows : public Window {
 public:
  std::atomic<int> full{0};
  void Hide() override {}
  std::string PickFolder(const std::string&) override { return ""; }
  void Quit() override {}
  void Show(const std::string& mode) override {
    if (mode == "full") ++full;
  }
  void ShowQuiet(const std::string&) override {}
  void SwitchVersion(const std::string&) override {}
  bool Visible() override { return false; }
};

// qv-server on its own thread, on a free loopback port.
class Server {
 public:
  Server() {
    service_ = std::move(*qvs::Service::Make({.host = "127.0.0.1"}));
    url = "http://" + service_->Address();
    thread_ = std::thread([this] { service_->Run(false); });
  }
  ~Server() {
    service_->Stop();
    thread_.join();
  }
  std::string url;

 private:
  std::unique_ptr<qvs::Service> service_;
  std::thread thread_;
};

// One program's core with its own data folder, device key and change feed.
struct Device {
  fs::path dir;
  std::unique_ptr<config::Store> cfg;
  std::unique_ptr<store::Store> history;
  std::unique_ptr<Core> core;
  std::pair<std::shared_ptr<Queue>, std::function<void()>> sub;
  std::string id;  // as the server names this device
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> notes;  // desktop notifications
  std::vector<json> feed;                                  // small events, in order

  // A fresh data folder unless `again` names one, as the next run of the same program.
  Device(const std::string& server, const std::string& name, Window* win = nullptr,
         const std::function<void(config::Settings&)>& more = {}, fs::path again = {}) {
    const char* tmp = std::getenv("QV_TEST_TMP");
    dir = again.empty()
              ? fs::path(tmp ? tmp : fs::temp_directory_path().string()) / ("qv-friends-" + RandomHex(6))
              : again;
    fs::create_directories(dir);
    cfg = config::Store::Open(dir).first;
    cfg->Update([&](config::Settings& s) {
      s.name = "  " + name + " ";
      s.serverUrl = server;
      if (more) more(s);
    });
    Timing t;
    t.game_running = [] { return false; };
    t.places = std::make_shared<const detect::Places>(detect::Places{.documents = dir, .app_data = dir});
    t.fetcher_setup = [](data::FetcherConfig& fc) {
      fc.data_url = "http://127.0.0.1:9/";
      fc.projections_url = "http://127.0.0.1:9/maps.json";
      fc.server = "";
    };
    history = std::move(*store::Store::Open(dir / "quarryvane.db"));
    core = Core::New("1.0.3", dir, cfg.get(), history.get(), win, t);
    core->SetNotify([this](const std::string& title, const std::string& text) {
      std::lock_guard lock(mu);
      notes.emplace_back(title, text);
    });
    auto identity = friends::LoadIdentity(dir);
    id = shared::DeviceID(identity->Pub);
    core->SetIdentity(*identity);
    sub = core->Subscribe();
  }
  ~Device() {
    sub.second();
    core.reset();
    history.reset();
    fs::remove_all(dir);
  }
  Live St() { return P::LiveCopy(*core); }
  void Log(const std::string& kind, const std::string& a = "", const std::string& b = "") {
    watcher::Event e;
    e.Kind = kind;
    e.Time = Clock::now();
    e.Account = a;
    e.Map = a;
    e.Aid = a;
    e.Nick = b;
    P::Event(*core, e);
  }
  // Every small event of `type` seen so far on the change feed.
  std::vector<json> Seen(const std::string& type) {
    std::lock_guard lock(mu);
    while (auto m = sub.first->TryPop()) {
      auto j = json::parse(**m);
      if (j["t"] != "state") feed.push_back(j);
    }
    std::vector<json> out;
    for (auto& j : feed) {
      if (j["t"] == type) out.push_back(j.value("d", json()));
    }
    return out;
  }
};

TEST(FriendEvents, RequestsAreCleanedKeptOnceAndAnswered) {
  Device d("http://127.0.0.1:9", "Ann");
  auto& events = P::FriendEvents(*d.core);
  const std::string thirty = "abcdefghijklmnopqrstuvwxyz0123";
  std::string accents;
  for (int i = 0; i < 30; ++i) accents += "\xc3\xa9";  // é, two bytes each
  struct Case {
    std::string color, name, want_color, want_name;
  };
  std::vector<Case> cases = {
      {"red", "Bob", "", "Bob"},
      {"#12345", "Bob", "", "Bob"},
      {"#12345g", "Bob", "", "Bob"},
      {"#aBcDeF", "Bob", "#aBcDeF", "Bob"},
      {"", thirty, "", thirty.substr(0, 24)},
      {"", accents, "", accents.substr(0, 48)},
      // Markup is the page's to escape; here it only counts characters.
      {"", "<img src=x onerror=alert(1)>", "", "<img src=x onerror=alert"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    events.PeerRequest({.ID = "p" + std::to_string(i),
                        .Name = cases[i].name,
                        .Color = cases[i].color,
                        .Fingerprint = "fp",
                        .Via = "group"});
  }
  events.PeerRequest({.ID = "p0", .Name = "Bob again"});
  auto st = d.St();
  ASSERT_EQ(st.requests.size(), cases.size()) << "a second request from the same peer waits once";
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(st.requests[i].Color, cases[i].want_color) << i;
    EXPECT_EQ(st.requests[i].Name, cases[i].want_name) << i;
    EXPECT_EQ(st.requests[i].Fingerprint, "fp");
  }
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(d.mu);
    return d.notes.size() == cases.size();
  }));
  EXPECT_EQ(d.notes[0].first, "Friend wants to share map spots");
  EXPECT_EQ(d.notes[0].second, "Bob is in your Tarkov group. Open Quarry Vane to say yes.");

  // No: the request goes, nothing is trusted, and the next request is shown again.
  P::AnswerPeer(*d.core, "p0", false);
  st = d.St();
  EXPECT_EQ(st.requests.size(), cases.size() - 1);
  EXPECT_EQ(st.requests.front().ID, "p1") << "the others keep their order";
  EXPECT_TRUE(d.cfg->Get().trusted.empty());
  events.PeerRequest({.ID = "p0", .Name = "Bob"});
  EXPECT_EQ(d.St().requests.back().ID, "p0");

  // Yes: trusted by the name it asked with, saved; a repeated yes keeps that name.
  P::AnswerPeer(*d.core, "p0", true);
  P::AnswerPeer(*d.core, "p0", true);
  EXPECT_EQ(d.cfg->Get().trusted, (std::map<std::string, std::string>{{"p0", "Bob"}}));
  EXPECT_EQ(config::Store::Open(d.dir).first->Get().trusted.at("p0"), "Bob") << "saved to the file";
  EXPECT_EQ(d.St().requests.size(), cases.size() - 1);
}

TEST(FriendEvents, FriendsSquadsErrorsAndLinks) {
  Shows win;
  Device d("http://127.0.0.1:9", "Ann", &win);
  auto& events = P::FriendEvents(*d.core);
  shared::Pos pos{.Map = "woods", .X = 1, .Y = 2, .Z = 3, .TS = 5, .Raid = true};
  events.Connected("me", {{.Code = "SQ1", .Members = {{.ID = "me", .Color = "blue"}}}});
  events.PeerOn({.ID = "f1", .Name = "Cy", .Color = "#00ff00", .Fingerprint = "fp1", .Via = "group"});
  events.Friend({.ID = "f1", .Name = "Cy", .Color = "#00ff00", .Map = "woods", .Raid = true, .Pos = pos});
  // An update without a name keeps the known name and colour; fingerprint and via stay too.
  events.Friend(
      {.ID = "f1", .Color = "#ffffff", .Fingerprint = "other", .Map = "woods", .Raid = true, .Pos = pos});
  events.Friend({.ID = "f2", .Name = "Dee", .Color = "nope", .Map = "customs"});
  auto st = d.St();
  EXPECT_TRUE(st.online);
  EXPECT_EQ(st.squads.at("SQ1").Members[0].Color, "") << "squad members are cleaned too";
  ASSERT_EQ(st.friends.size(), 2u);
  FriendView cy = st.friends.at("f1");
  shared::Peer want{.ID = "f1", .Name = "Cy", .Color = "#00ff00", .Fingerprint = "fp1", .Via = "group"};
  EXPECT_EQ(cy.peer, want);
  EXPECT_TRUE(cy.online);
  EXPECT_EQ(cy.pos, pos);
  EXPECT_GT(cy.seen, 0);
  EXPECT_EQ(st.friends.at("f2").peer.Color, "");
  auto published = d.Seen("friend");
  ASSERT_EQ(published.size(), 3u);
  EXPECT_EQ(published[1]["name"], "Cy");
  EXPECT_EQ(published[1]["pos"]["x"], 1);

  // Offline friends stay listed where they were last seen; peer_off removes them.
  events.Disconnected(Error{"gone"});
  st = d.St();
  EXPECT_FALSE(st.online);
  EXPECT_FALSE(st.friends.at("f1").online);
  EXPECT_EQ(st.friends.at("f1").pos, pos);
  EXPECT_EQ(st.friends.at("f1").map, "woods");
  events.PeerOff("f2");
  EXPECT_FALSE(d.St().friends.contains("f2"));

  // Without this device among the members, the squad is gone from the list.
  events.Squad({.Code = "SQ1", .Members = {{.ID = "someone"}}});
  EXPECT_TRUE(d.St().squads.empty());

  events.ServerError({.Code = "squad_full", .Msg = "That squad is full"});
  auto toasts = d.Seen("toast");
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0], json({{"kind", "bad"}, {"text", "That squad is full"}}));

  // Join links: the code in capitals without dashes, anywhere in an argument; other text skipped.
  d.core->HandleArgs({"--minimized", "open quarryvane://open", "QuarryVane://JOIN/ab-cd-12/"});
  st = d.St();
  ASSERT_TRUE(st.invite);
  EXPECT_EQ(st.invite->code, "ABCD12");
  EXPECT_TRUE(st.invite->members.empty());
  EXPECT_EQ(win.full, 1) << "the window comes forward once for the whole call";
  d.core->HandleArgs({});
  EXPECT_EQ(win.full, 2);

  P::AnswerInvite(*d.core, false);
  EXPECT_FALSE(d.St().invite);
}

// Two cores in one in-game group meet through the server; one side consents without asking
// (trusted before, or simulator mode), the other answers the request.
TEST(FriendsCore, GroupMatesConsentAndSeeSharedSpots) {
  for (std::string how : {"trusted", "simulator"}) {
    SCOPED_TRACE(how);
    Server server;
    Device ann(server.url, "Ann");
    std::string ann_id = ann.id;
    Device bob(server.url, "Bob", nullptr, [&](config::Settings& s) {
      if (how == "trusted") s.trusted[ann_id] = "Ann";
    });
    bob.core->SetAutoAccept(how == "simulator");
    ann.core->Start();
    bob.core->Start();
    ann.Log("account", "1001");
    bob.Log("account", "1002");
    ann.Log("group_add", "1002", "Bob");
    bob.Log("group_add", "1001", "Ann");
    EXPECT_EQ(ann.St().group, (std::map<std::string, std::string>{{"1002", "Bob"}}));

    ASSERT_TRUE(WaitFor([&] { return ann.St().requests.size() == 1; }));
    EXPECT_EQ(ann.St().requests[0].ID, bob.id);
    EXPECT_EQ(ann.St().requests[0].Name, "Bob") << "the name goes out trimmed";
    P::AnswerPeer(*ann.core, bob.id, true);
    EXPECT_EQ(ann.cfg->Get().trusted.at(bob.id), "Bob");
    ASSERT_TRUE(WaitFor([&] {
      auto a = ann.St(), b = bob.St();
      return a.friends.contains(bob.id) && a.friends[bob.id].online && b.friends.contains(ann.id);
    }));
    EXPECT_TRUE(bob.St().requests.empty()) << "bob never had to answer";
    EXPECT_TRUE(ann.St().requests.empty());

    if (how != "trusted") continue;
    // Spots go out only while sharing is on; the raid status goes out regardless.
    auto shot = [&](int x) {
      P::Shot(*ann.core,
              "2024-05-01[12-30]_" + std::to_string(x) + ", 2, -3.25_0, 0.7071, 0, 0.7071_12.34.png");
    };
    auto bob_saw_x = [&](int x) {
      for (auto& f : bob.Seen("friend")) {
        if (f.contains("pos") && f["pos"]["x"] == x) return true;
      }
      return false;
    };
    ann.Log("raid_start");
    ASSERT_TRUE(WaitFor([&] { return bob.St().friends[ann.id].raid; }));
    shot(100);
    ASSERT_TRUE(WaitFor([&] { return bob_saw_x(100); }));
    EXPECT_EQ(bob.St().friends[ann.id].peer.Name, "Ann");

    ann.cfg->Update([](config::Settings& s) { s.shareLocation = false; });
    P::SharingOff(*ann.core);
    ASSERT_TRUE(WaitFor([&] { return !bob.St().friends[ann.id].raid; }));
    shot(200);
    ann.cfg->Update([](config::Settings& s) { s.shareLocation = true; });
    ann.Log("raid_start");
    shot(300);
    ASSERT_TRUE(WaitFor([&] { return bob_saw_x(300); }));
    EXPECT_FALSE(bob_saw_x(200)) << "a spot taken while sharing was off reached a friend";

    // A raid only screenshots tell of (its start missed, as after a raid cut short) reaches
    // friends as one the log announced.
    ann.Log("raid_end");
    ASSERT_TRUE(WaitFor([&] { return !bob.St().friends[ann.id].raid; }));
    shot(400);
    ASSERT_TRUE(WaitFor([&] { return bob_saw_x(400); }));
    EXPECT_TRUE(bob.St().friends[ann.id].raid);
  }
}

TEST(FriendsCore, SquadsAndThePendingInviteOncePerRun) {
  Server server;
  Device ann(server.url, "Ann");
  ann.core->Start();
  ASSERT_TRUE(WaitFor([&] { return ann.St().online; }));
  P::SquadAction(*ann.core, "create");
  ASSERT_TRUE(WaitFor([&] { return ann.St().squads.size() == 1; }));
  std::string code = ann.St().squads.begin()->first;

  // A link to a squad this device is in already says so and sets no invite.
  std::string lower = code;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  ann.core->HandleArgs({"quarryvane://join/" + lower.substr(0, 2) + "-" + lower.substr(2)});
  EXPECT_FALSE(ann.St().invite);
  auto toasts = ann.Seen("toast");
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0], json({{"kind", "good"}, {"text", "You're already in that squad"}}));

  // A browser on this machine opened the squad's join page: the next program to sign in here is
  // offered the squad, and the window comes forward.
  auto page = netx::Get({.url = server.url + "/join/" + code, .timeout = 10s});
  ASSERT_TRUE(page && page->status == 200);
  Shows win;
  Device bob(server.url, "Bob", &win);
  bob.core->Start();
  ASSERT_TRUE(WaitFor([&] { return bob.St().invite.has_value(); }));
  EXPECT_EQ(bob.St().invite->code, code);
  EXPECT_EQ(bob.St().invite->members, std::vector<std::string>{"Ann"});
  EXPECT_TRUE(WaitFor([&] { return win.full == 1; }));
  P::AnswerInvite(*bob.core, true);
  EXPECT_FALSE(bob.St().invite);
  ASSERT_TRUE(WaitFor([&] { return bob.St().squads.contains(code); }));
  ASSERT_TRUE(WaitFor([&] {
    auto s = ann.St().squads;
    return s.contains(code) && s[code].Members.size() == 2;
  }));

  // Signing in again in the same run does not ask again: the server still holds the next invite.
  page = netx::Get({.url = server.url + "/join/" + code, .timeout = 10s});
  ASSERT_TRUE(page && page->status == 200);
  bob.cfg->Update([](config::Settings& s) { s.name = "Robert"; });
  P::ProfileChanged(*bob.core);
  ASSERT_TRUE(WaitFor([&] { return !bob.St().online; }));
  ASSERT_TRUE(WaitFor([&] { return bob.St().online; }));
  std::this_thread::sleep_for(500ms);
  auto held = netx::Get({.url = server.url + "/api/pending-invite", .timeout = 10s});
  ASSERT_TRUE(held);
  EXPECT_EQ(held->status, 200);
  EXPECT_FALSE(bob.St().invite);

  P::SquadAction(*bob.core, "leave", code);
  ASSERT_TRUE(WaitFor([&] { return !bob.St().squads.contains(code); }));

  // The next run of Ann's program is offered the squad it is in already: nothing to answer.
  ann.core->Stop();
  page = netx::Get({.url = server.url + "/join/" + code, .timeout = 10s});
  ASSERT_TRUE(page && page->status == 200);
  Shows ann_win;
  Device again(server.url, "Ann", &ann_win, {}, ann.dir);
  EXPECT_EQ(again.id, ann.id);
  again.core->Start();
  ASSERT_TRUE(WaitFor([&] { return again.St().online && again.St().squads.contains(code); }));
  ASSERT_TRUE(WaitFor([&] {
    auto left = netx::Get({.url = server.url + "/api/pending-invite", .timeout = 10s});
    return left && left->status == 204;
  }));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(again.St().invite);
  EXPECT_EQ(ann_win.full, 0);
}

}  // namespace
}  // namespace qv::core
