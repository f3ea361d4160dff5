// Two real programs and a real qv-server on loopback: the game's logs put both accounts in one
// in-game group, each player says yes to the other on the page, and each then sees the other's
// screenshot spot as a friend.
#include <nlohmann/json.hpp>

#include "base/test_child.h"
#include "program.h"

using namespace qvtest;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// One player's program over a game folder of its own, whose log puts `mate` in the player's group.
struct Player {
  fs::path home, game, shots;
  Proc proc;
  // The program may settle on another port than the one asked for, so port and key are read back
  // from its settings after the start; 0 means none was found.
  int port = 0;
  std::string key;

  // Logs and settings must be on disk before Start, because the program is given its folders,
  // server and name only through settings.json.
  Player(const std::string& name, const std::string& account, const std::string& mate_account,
         const std::string& mate_name, const std::string& server, int first_port) {
    home = fs::temp_directory_path() / ("qv-friends-" + name + "-" + qv::RandomHex(6));
    game = home / "game";
    shots = home / "screens";
    fs::path session = game / "Logs" / "log_2024.05.02_21-15-40_0.14.9.1.30473";
    fs::create_directories(session);
    fs::create_directories(shots);
    std::ofstream(session / "2024.05.02_21-15-40_0.14.9.1.30473 application_000.log")
        << "2024-05-02 21:15:52.118|0.14.9.1.30473|Info|application|SelectProfile "
           "ProfileId:663a1f2e9b8c7d6e5f4a3b2c AccountId:"
        << account
        << "\r\n2024-05-02 21:17:01.500|0.14.9.1.30473|Info|application|TRACE-NetworkGameCreate "
           "profileStatus: 'Profileid: 663a1f2e9b8c7d6e5f4a3b2c, Status: Busy, RaidMode: Online, "
           "Ip: 1.2.3.4, Port: 17000, Location: bigmap, Sid: x, GameMode: deathmatch'\r\n";
    // The account id goes in unquoted, so "aid" is a JSON number, while the nickname is a string.
    std::ofstream(session / "2024.05.02_21-15-40_0.14.9.1.30473 push-notifications_000.log")
        << "2024-05-02 21:16:30.400|0.14.9.1.30473|Info|push-notifications|Got notification | "
           "GroupMatchInviteAccept\n{\n  \"type\": \"groupMatchInviteAccept\",\n  \"aid\": "
        << mate_account << ",\n  \"Info\": { \"Nickname\": \"" << mate_name
        << "\", \"Side\": \"Bear\" }\n}\n"
           "2024-05-02 21:16:31.000|0.14.9.1.30473|Info|push-notifications|heartbeat\n";
    // Both players get the same colour, which is why one expected value serves for either friend
    // later.
    json s = {{"port", first_port},          {"name", name},
              {"color", "#33aa55"},          {"serverUrl", server},
              {"gameFolder", game.string()}, {"screensFolder", shots.string()},
              {"tidyScreens", false},        {"wizardDone", true}};
    std::ofstream(home / "settings.json") << s.dump();
    proc = Start(home, {"--minimized"});
    EXPECT_TRUE(WaitServing(proc)) << proc.Err();
    auto stored = json::parse(qv::ReadFile(home / "settings.json").value_or("{}"));
    key = stored.value("key", "");
    port = stored.value("port", 0);
  }
  // Wait reaps the process before its folder is removed, so nothing is still writing there. The
  // pid check skips a program that never started, as kill with -1 would signal every process it
  // may.
  ~Player() {
    if (proc.pid > 0) {
      ::kill(proc.pid, SIGTERM);
      EXPECT_EQ(proc.Wait(), 0);
    }
    fs::remove_all(home);
    // The output files lie beside the folder, not in it, so remove_all does not reach them.
    fs::remove(home.string() + ".out");
    fs::remove(home.string() + ".err");
  }
  // Null stands for any answer but 200, including the status 0 of a failed connection, so
  // WaitState simply tries again.
  json State() {
    auto a = HttpGet(port, "/api/state?k=" + key);
    return a.status == 200 ? json::parse(a.body) : json();
  }
  // The view once `ok` holds, or the last one read after `limit`.
  json WaitState(const std::function<bool(const json&)>& ok, std::chrono::seconds limit = 30s) {
    json v;
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      v = State();
      if (!v.is_null() && ok(v)) return v;
      std::this_thread::sleep_for(100ms);
    }
    return v;
  }
  void Screenshot(double x, double z) {
    // to_string writes six decimals: 11.5 and -40.25 give "_11.500000, 2, -40.250000_" in the
    // name.
    std::string name = "2024-05-02[21-20]_" + std::to_string(x) + ", 2, " + std::to_string(z) +
                       "_0, 0.7071, 0, 0.7071_12.34.png";
    // The position is carried by the name alone; the content is just the eight-byte PNG signature.
    std::ofstream(shots / name, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8);
  }
};

TEST(TwoPrograms, GroupMatesConsentOnThePageAndSeeEachOthersSpots) {
  // Port 0 lets the system pick a free one, which the server's first line tells. Declared before
  // the players, the server outlives both programs.
  qv::testing::Child server(QV_SERVER_BIN, {"--listen", "127.0.0.1:0"});
  std::string line = server.Line();
  ASSERT_TRUE(line.starts_with("listening on 127.0.0.1:")) << line;
  std::string url = "http://" + line.substr(std::string("listening on ").size());

  // Gives each test process a block of 20 ports: pid 1234 leaves 34, so Ann asks for 46680 and Bob
  // for 46690.
  int base = 46000 + static_cast<int>(::getpid() % 400) * 20;
  Player ann("Ann", "1001", "1002", "Bob", url, base);
  Player bob("Bob", "1002", "1001", "Ann", url, base + 10);
  ASSERT_GT(ann.port, 0);
  ASSERT_GT(bob.port, 0);

  for (Player* p : {&ann, &bob}) {
    std::string other = p == &ann ? "Bob" : "Ann";
    auto v = p->WaitState([](const json& v) { return v["requests"].size() == 1; });
    ASSERT_EQ(v["requests"].size(), 1u) << v.dump();
    EXPECT_EQ(v["requests"][0]["name"], other);
    json action = {{"do", "peer"}, {"id", v["requests"][0]["id"]}, {"yes", true}};
    // The key travels in the query, so the header stays out; dividing by 100 accepts any 2xx
    // status.
    auto answered = HttpPost(p->port, "/api/action?k=" + p->key, "", action.dump());
    EXPECT_EQ(answered.status / 100, 2) << answered.status << " " << answered.body;
  }

  ann.Screenshot(11.5, -40.25);
  bob.Screenshot(-7.5, 3.75);
  struct Seen {
    Player* viewer;
    std::string friend_name;
    double x, z;
  };
  // The coordinates are crossed: Ann must see Bob's spot and Bob must see Ann's.
  for (const Seen& s : {Seen{&ann, "Bob", -7.5, 3.75}, Seen{&bob, "Ann", 11.5, -40.25}}) {
    auto v = s.viewer->WaitState([&](const json& v) {
      // A friend can be listed before a position arrives, so "pos" is checked before it is read.
      // The coordinates are exact in binary, so == is enough.
      return v["friends"].size() == 1 && v["friends"][0].contains("pos") &&
             v["friends"][0]["pos"]["x"] == s.x;
    });
    ASSERT_EQ(v["friends"].size(), 1u) << v.dump();
    const json& f = v["friends"][0];
    EXPECT_EQ(f["name"], s.friend_name);
    EXPECT_EQ(f["color"], "#33aa55");
    EXPECT_EQ(f["online"], true);
    // The log names the map "bigmap"; the view gives it as "customs".
    EXPECT_EQ(f["map"], "customs");
    EXPECT_EQ(f["pos"]["x"], s.x);
    EXPECT_EQ(f["pos"]["z"], s.z);
    EXPECT_TRUE(v["requests"].empty());
    EXPECT_EQ(v["settings"]["trusted"].size(), 1u) << "the yes is remembered";
  }
}

}  // namespace
