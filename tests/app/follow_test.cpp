// A new user's first minutes, end to end: the real program over a fake game folder, real files,
// inotify, the history file and the page's event stream.
#include <nlohmann/json.hpp>

#include "program.h"

using namespace qvtest;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class FollowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("qv-follow-" + qv::RandomHex(6));
    game_ = home_ / "game";
    shots_ = home_ / "screens";
    fs::create_directories(game_ / "Logs");
    fs::create_directories(shots_);
    port_ = 44000 + static_cast<int>(::getpid() % 600) * 25;
  }
  void TearDown() override {
    if (proc_.pid > 0) {
      ::kill(proc_.pid, SIGTERM);
      EXPECT_EQ(proc_.Wait(), 0);
    }
    fs::remove_all(home_);
    fs::remove(home_.string() + ".out");
    fs::remove(home_.string() + ".err");
  }
  void StartProgram(bool tidy) {
    json s = {{"port", port_},
              {"gameFolder", game_.string()},
              {"screensFolder", shots_.string()},
              {"tidyScreens", tidy},
              {"wizardDone", true}};
    std::ofstream(home_ / "settings.json") << s.dump();
    proc_ = Start(home_, {});
    ASSERT_TRUE(WaitServing(proc_)) << proc_.Err();
    auto stored = json::parse(*qv::ReadFile(home_ / "settings.json"));
    key_ = stored["key"];
    port_ = stored["port"];
  }
  json Api(const std::string& path) {
    auto a = HttpGet(port_, path + (path.find('?') == std::string::npos ? "?k=" : "&k=") + key_);
    EXPECT_EQ(a.status, 200) << path << " " << a.body;
    return a.status == 200 ? json::parse(a.body) : json();
  }
  // Waits for the view to satisfy `ok`, reading "state" messages from the stream.
  json WaitState(EventStream& events, const std::function<bool(const json&)>& ok) {
    for (int i = 0; i < 40; ++i) {
      auto msg = events.Next(R"({"t":"state")", 1s);
      if (msg.empty()) continue;
      auto v = json::parse(msg)["d"];
      if (ok(v)) return v;
    }
    return Api("/api/state");
  }
  fs::path home_, game_, shots_;
  int port_ = 0;
  std::string key_;
  Proc proc_;
};

TEST_F(FollowTest, ScreenshotMovesTheArrowOpensARaidAndIsTidied) {
  StartProgram(/*tidy=*/true);
  EventStream events(port_, key_);
  ASSERT_FALSE(events.Next(R"({"t":"state")").empty());
  WaitState(events, [](const json& v) { return v["setup"]["shotsWatching"] == true; });

  const std::string name = "2024-05-01[12-30]_1.5, 2, -3.25_0, 0.7071, 0, 0.7071_12.34 (1).png";
  std::ofstream(shots_ / name, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8) << std::string(2048, 'p');

  auto me_msg = events.Next(R"({"t":"me")");
  ASSERT_FALSE(me_msg.empty()) << proc_.Err();
  auto me = json::parse(me_msg)["d"];
  EXPECT_EQ(me["x"], 1.5);
  EXPECT_EQ(me["y"], 2);
  EXPECT_EQ(me["z"], -3.25);
  EXPECT_EQ(me["hasYaw"], true);
  EXPECT_NEAR(me["yaw"].get<double>(), 90, 0.5);

  auto raids = Api("/api/raids");
  ASSERT_EQ(raids.size(), 1u);
  EXPECT_EQ(raids[0]["points"], 1);
  EXPECT_EQ(raids[0]["ended"], 0);
  int64_t raid = raids[0]["id"];
  auto state = Api("/api/state");
  EXPECT_EQ(state["game"]["inRaid"], true);
  EXPECT_EQ(state["game"]["raidId"], raid);

  // Tidying waits for the file to settle, then moves it into the raid's own folder.
  fs::path moved = home_ / "shots" / std::to_string(raid) / name;
  for (int i = 0; i < 100 && !fs::exists(moved); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(fs::exists(moved));
  EXPECT_FALSE(fs::exists(shots_ / name));
  auto shot = HttpGet(port_, "/api/shot/" + std::to_string(raid) + "/" + UrlEscape(name) + "?k=" + key_);
  EXPECT_EQ(shot.status, 200);
  EXPECT_EQ(shot.body.size(), 2056u);
  EXPECT_EQ(HttpGet(port_, "/api/shot/" + std::to_string(raid) + "/..%2Fsettings.json?k=" + key_).status, 404);

  // A name without a position is announced and left alone.
  std::ofstream(shots_ / "holiday.png") << "x";
  auto shot_msg = events.Next(R"({"t":"shot")");
  EXPECT_EQ(json::parse(shot_msg)["d"], json({{"name", "holiday.png"}, {"position", false}}));
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(fs::exists(shots_ / "holiday.png"));
}

TEST_F(FollowTest, LogsGiveMapModeGroupAndRaid) {
  fs::path session = game_ / "Logs" / "log_2024.05.02_21-15-40_0.14.9.1.30473";
  fs::create_directories(session);
  fs::path app = session / "2024.05.02_21-15-40_0.14.9.1.30473 application_000.log";
  fs::path push = session / "2024.05.02_21-15-40_0.14.9.1.30473 push-notifications_000.log";
  std::ofstream(app) << "2024-05-02 21:15:50.660|0.14.9.1.30473|Info|application|Session mode: Pve\r\n"
                        "2024-05-02 21:15:52.118|0.14.9.1.30473|Info|application|SelectProfile "
                        "ProfileId:663a1f2e9b8c7d6e5f4a3b2c AccountId:8172635\r\n"
                        "2024-05-02 21:17:01.500|0.14.9.1.30473|Info|application|TRACE-NetworkGameCreate "
                        "profileStatus: 'Profileid: 663a1f2e9b8c7d6e5f4a3b2c, Status: Busy, RaidMode: Online, "
                        "Ip: 1.2.3.4, Port: 17000, Location: bigmap, Sid: x, GameMode: deathmatch'\r\n";
  std::ofstream(push) << "2024-05-02 21:16:30.400|0.14.9.1.30473|Info|push-notifications|Got notification | "
                         "GroupMatchInviteAccept\n"
                         "{\n  \"type\": \"groupMatchInviteAccept\",\n  \"aid\": 3344556,\n"
                         "  \"Info\": { \"Nickname\": \"Cy\", \"Side\": \"Bear\" }\n}\n"
                         "2024-05-02 21:16:31.000|0.14.9.1.30473|Info|push-notifications|heartbeat\n";
  StartProgram(/*tidy=*/false);
  EventStream events(port_, key_);
  auto v = WaitState(events, [](const json& v) { return v["game"]["map"] == "customs" && !v["group"].empty(); });
  EXPECT_EQ(v["game"]["found"], true);
  EXPECT_EQ(v["game"]["map"], "customs");
  EXPECT_EQ(v["game"]["mapName"], "Customs");
  EXPECT_EQ(v["game"]["mode"], "pve");
  EXPECT_EQ(v["group"], json::array({"Cy"}));
  EXPECT_EQ(v["game"]["inRaid"], false);

  std::ofstream(app, std::ios::app) << "2024-05-02 21:18:30.000|0.14.9.1.30473|Info|application|"
                                       "GameStarted:88.1 real:90.0 diff:1.9\r\n";
  // The raid's record is opened in the history outside the core's lock: a state may say "in raid"
  // a moment before it carries the raid's id.
  v = WaitState(events, [](const json& v) { return v["game"]["inRaid"] == true && v["game"]["raidId"] != 0; });
  EXPECT_EQ(v["game"]["inRaid"], true);
  EXPECT_GT(v["game"]["raidId"].get<int64_t>(), 0);
  EXPECT_GT(v["game"]["raidStart"].get<int64_t>(), 0);
  EXPECT_GT(v["game"]["raidMinutes"].get<int64_t>(), 0);
  EXPECT_TRUE(v["status"]["text"].get<std::string>().starts_with("In raid: Customs")) << v["status"];
  auto raids = Api("/api/raids?map=customs");
  ASSERT_EQ(raids.size(), 1u);
  EXPECT_EQ(raids[0]["mode"], "pve");
  EXPECT_EQ(raids[0]["ended"], 0);

  // The match's end arrives as a notification in the same file that saw the start.
  std::ofstream(app, std::ios::app) << "2024-05-02 21:40:00.000|0.14.9.1.30473|Info|application|"
                                       "Got notification | UserMatchOver\r\n{\r\n  \"type\": \"userMatchOver\"\r\n}\r\n"
                                       "2024-05-02 21:40:01.000|0.14.9.1.30473|Info|application|idle\r\n";
  v = WaitState(events, [](const json& v) { return v["game"]["inRaid"] == false; });
  EXPECT_EQ(v["game"]["inRaid"], false);
  raids = Api("/api/raids?map=customs");
  ASSERT_EQ(raids.size(), 1u);
  EXPECT_GT(raids[0]["ended"].get<int64_t>(), raids[0]["started"].get<int64_t>());
}

TEST_F(FollowTest, RaidLeftOpenByACrashIsClosedOnceAcrossRestarts) {
  // The game was killed mid-raid: its newest session ends without the raid's end.
  fs::path session = game_ / "Logs" / "log_2024.05.02_21-15-40_0.14.9.1.30473";
  fs::create_directories(session);
  std::ofstream(session / "2024.05.02_21-15-40_0.14.9.1.30473 application_000.log")
      << "2024-05-02 21:15:50.660|0.14.9.1.30473|Info|application|Session mode: Pve\r\n"
         "2024-05-02 21:18:30.000|0.14.9.1.30473|Info|application|GameStarted:88.1 real:90.0 diff:1.9\r\n"
         "2024-05-02 21:25:00.500|0.14.9.1.30473|Info|application|heartbeat\r\n";
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    StartProgram(/*tidy=*/false);
    json raids;
    for (int i = 0; i < 100; ++i) {
      raids = Api("/api/raids");
      if (raids.size() == 1 && raids[0]["ended"] != 0) break;
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(raids.size(), 1u);  // a restart continues the stored raid instead of copying it
    // Ended at the session's last line, 6 min 30.5 s after the start.
    EXPECT_EQ(raids[0]["ended"].get<int64_t>() - raids[0]["started"].get<int64_t>(), 390'500);
    EXPECT_EQ(Api("/api/state")["game"]["inRaid"], false);
    ::kill(proc_.pid, SIGTERM);
    EXPECT_EQ(proc_.Wait(), 0);
    proc_.pid = -1;
  }
}

}  // namespace
