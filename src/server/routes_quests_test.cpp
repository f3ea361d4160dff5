/*
 * Runs a real server over a real core on a local port and asks the quest, rank and route addresses
 * through plain sockets. A test starts with no game data; AcceptQuestOnCustoms then puts a
 * database and one accepted quest into the running core, so answers can be compared before and
 * after. Ask opens one connection per request and reads it to the close. The serving thread and
 * the test thread share the core, so TearDown stops and joins the server before the core goes.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/random.h"
#include "core/core.h"
#include "core/test_peer.h"
#include "data/fetcher.h"
#include "detect/detect.h"
#include "server/server.h"
#include "watcher/log_parser.h"

namespace qv::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The quest routes over a real core with the stand-in game data.
class QuestRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv-questroutes-" + RandomHex(6));
    cfg_ = config::Store::Open(dir_).first;
    key_ = cfg_->Get().key;
    core::Timing t;
    // Both places are the test's own folder, so the answers do not depend on what is installed or
    // saved on the machine running the test.
    t.places = std::make_shared<const detect::Places>(detect::Places{.documents = dir_, .app_data = dir_});
    t.fetcher_setup = [](data::FetcherConfig& fc) {
      fc.data_url = "http://127.0.0.1:9/";
      fc.projections_url = "http://127.0.0.1:9/maps.json";
      fc.server = "";
    };
    core_ = core::Core::New("1.0.3", dir_, cfg_.get(), nullptr, nullptr, t);
    static const EmbeddedFile kNone[] = {{"", ""}};
    srv_ = std::make_unique<Server>(core_.get(), FileSet::Embedded(kNone), FileSet::Embedded(kNone));
    // Process ids map to starts 25 ports apart and Listen tries 20, so neighbouring runs do not
    // compete: id 1234 gives 45010 + 234 * 25 = 50860 and at most 50879, while id 1235 starts at
    // 50885. The port that really opened is kept.
    port_ = *srv_->Listen(45010 + static_cast<int>(::getpid() % 500) * 25);
    serving_ = std::thread([this] { (void)srv_->Serve(); });
  }
  // Shutdown makes Serve return, so the join can finish. The server holds a bare pointer to the
  // core and must be destroyed before it; the folder goes last.
  void TearDown() override {
    srv_->Shutdown();
    serving_.join();
    srv_.reset();
    core_.reset();
    fs::remove_all(dir_);
  }
  struct Got {
    int status = 0;
    std::string body;
  };
  // Sends one keyed request and reads until the server closes, which the Connection: close header
  // asks for. The status stays 0 if connecting fails or no complete header block arrives.
  Got Ask(const std::string& method, const std::string& path, const std::string& body = "") {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Got g;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return g;
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-QV-Key: " + key_ +
                      "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    for (size_t sent = 0; sent < req.size();) {
      ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;  // the server may answer and close before reading a refused body
      sent += static_cast<size_t>(n);
    }
    std::string all;
    char b[65536];
    ssize_t n;
    while ((n = ::recv(fd, b, sizeof b, 0)) > 0) all.append(b, n);
    ::close(fd);
    auto end = all.find("\r\n\r\n");
    if (end == std::string::npos) return g;
    // In "HTTP/1.1 422 ..." the three status digits start at offset 9.
    g.status = std::stoi(all.substr(9, 3));
    g.body = all.substr(end + 4);
    return g;
  }
  // Loads the stand-in data and accepts, as the live log would, a quest with a spot on Customs;
  // returns its id.
  std::string AcceptQuestOnCustoms() {
    auto db = core::StandInData();
    if (!db) return "";
    core::CoreTestPeer::SetDB(*core_, db);
    for (auto& [id, t] : db->Tasks) {
      for (auto& o : t.Objectives) {
        bool here = false;
        // A spot counts only if it has a position, a zone by its map alone. The first quest with
        // such an objective that is not optional is accepted; an empty id tells the caller none
        // was found.
        for (auto& sp : o.Spots) here |= sp.Map == "customs" && !sp.Positions.empty();
        for (auto& z : o.Zones) here |= z.Map == "customs";
        if (o.Optional || !here) continue;
        watcher::Event e;
        e.Kind = "quest";
        e.QuestID = id;
        e.QuestStatus = "accepted";
        e.Time = Clock::now();
        core::CoreTestPeer::Event(*core_, e);
        return id;
      }
    }
    return "";
  }
  fs::path dir_;
  std::unique_ptr<config::Store> cfg_;
  std::string key_;
  std::unique_ptr<core::Core> core_;
  std::unique_ptr<Server> srv_;
  int port_ = 0;
  std::thread serving_;
};

TEST_F(QuestRoutesTest, ListsAreNullUntilDataArrives) {
  EXPECT_EQ(Ask("GET", "/api/quests").body, "null\n");
  EXPECT_EQ(Ask("GET", "/api/rank").body, "null\n");
  auto route = Ask("POST", "/api/route", R"({"map":"customs"})");
  EXPECT_EQ(route.status, 422);
  EXPECT_EQ(route.body, "unknown map\n");

  const std::string accepted = AcceptQuestOnCustoms();
  ASSERT_FALSE(accepted.empty());
  auto quests = json::parse(Ask("GET", "/api/quests").body);
  // The list covers every quest in the data, not just the accepted one, so its length must equal
  // the task count.
  EXPECT_EQ(quests.size(), core::StandInData()->Tasks.size());
  for (auto& q : quests) {
    if (q["id"] == accepted) {
      EXPECT_EQ(q["status"], "accepted");
    }
  }
  auto rank = json::parse(Ask("GET", "/api/rank").body);
  ASSERT_TRUE(rank.is_array());
  ASSERT_FALSE(rank.empty());
  bool customs = false;
  for (auto& s : rank) {
    EXPECT_EQ(s.size(), 4u) << s;
    customs |= s["map"] == "customs";
  }
  EXPECT_TRUE(customs);
}

TEST_F(QuestRoutesTest, RouteRequestsRefusedClearly) {
  const std::string known = AcceptQuestOnCustoms();
  ASSERT_FALSE(known.empty());
  // Builds a body naming the same quest n times. With the id "q" and n = 10,000 that is 40,028
  // bytes, which still fits the limit, so the refusal comes from the quest lookup (422) and not
  // from the size (400).
  auto many = [](const std::string& id, size_t n) {
    json q = json::array();
    for (size_t i = 0; i < n; ++i) q.push_back(id);
    return json{{"map", "customs"}, {"quests", q}}.dump();
  };
  const std::string before = Ask("GET", "/api/quests").body;

  struct Case {
    std::string name, body;
    int status;
    std::string text;
  };
  std::vector<Case> cases = {
      {"not JSON", "{map: customs", 400, "bad request\n"},
      {"not an object", R"(["customs"])", 400, "bad request\n"},
      {"quests of the wrong kind", R"({"map":"customs","quests":"all"})", 400, "bad request\n"},
      {"one byte past the limit", std::string(route::kMaxRequestBytes + 1, ' '), 400, "bad request\n"},
      {"10,000 stops do not fit", many(known, 10000), 400, "bad request\n"},
      {"10,000 unknown short ids", many("q", 10000), 422, "unknown quest\n"},
      {"unknown map", R"({"map":"atlantis"})", 422, "unknown map\n"},
      {"unknown extract is no end", "", 200, ""},
  };
  // The last case: the accepted quest, toward an extract nobody knows.
  cases.back().body =
      json{{"map", "customs"}, {"quests", json::array({known})}, {"extract", "nowhere"}}.dump();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Ask("POST", "/api/route", c.body);
    EXPECT_EQ(got.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(got.body, c.text);
      continue;
    }
    auto r = json::parse(got.body);
    // An extract nobody knows is not an error: the route is still planned, only without an end.
    EXPECT_FALSE(r.contains("end"));
    EXPECT_FALSE(r["stops"].empty());
    EXPECT_TRUE(r["meters"].is_number_integer());
  }
  // The path is known but only for POST, so Decide answers 405 instead of looking for a page file.
  EXPECT_EQ(Ask("GET", "/api/route").status, 405);
  EXPECT_EQ(Ask("GET", "/api/quests").body, before) << "no request changed a quest";
}

}  // namespace
}  // namespace qv::server
