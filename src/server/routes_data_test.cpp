#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/random.h"
#include "core/core.h"
#include "core/test_peer.h"
#include "data/fetcher.h"
#include "data/model.h"
#include "detect/detect.h"
#include "netx/test_server.h"
#include "server/server.h"

namespace qv::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The data routes over a real core and a loopback stand-in of the program's own server, which
// holds the map pictures.
class DataRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv-dataroutes-" + RandomHex(6));
    cfg_ = config::Store::Open(dir_).first;
    key_ = cfg_->Get().key;
    mirror_ = std::make_unique<qv::testing::TestServer>([this](const std::string& req) -> qv::testing::Reply {
      const std::string prefix = "GET /maps/svg/";
      if (hang_ && req.starts_with(prefix)) return qv::testing::Reply("");  // never answers
      if (req.starts_with(prefix)) {
        std::string file = req.substr(prefix.size(), req.find(' ', prefix.size()) - prefix.size());
        if (auto svg = ReadFile(fs::path(QV_GAMEDATA_DIR) / "svg" / file))
          return qv::testing::HttpReply(200, *svg);
      }
      return qv::testing::HttpReply(404, "not found");
    });
    core::Timing t;
    t.now = [] { return FromUnixMillis(1'765'756'800'000); };  // 2025-12-15 00:00 UTC
    t.places = std::make_shared<const detect::Places>(detect::Places{.documents = dir_, .app_data = dir_});
    t.fetcher_setup = [this](data::FetcherConfig& fc) {
      fc.data_url = "http://127.0.0.1:9/";
      fc.projections_url = "http://127.0.0.1:9/maps.json";
      fc.server = mirror_->Url("");
    };
    core_ = core::Core::New("1.0.3", dir_, cfg_.get(), nullptr, nullptr, t);
    static const EmbeddedFile kNone[] = {{"", ""}};
    static const EmbeddedFile kPage[] = {{"index.html", "<head><!--first-map--></head>"}};
    srv_ = std::make_unique<Server>(core_.get(), FileSet::Embedded(kPage), FileSet::Embedded(kNone));
    port_ = *srv_->Listen(45000 + static_cast<int>(::getpid() % 500) * 25);
    serving_ = std::thread([this] { (void)srv_->Serve(); });
  }
  void TearDown() override {
    srv_->Shutdown();
    serving_.join();
    srv_.reset();
    core_.reset();
    fs::remove_all(dir_);
  }
  // The game's log names Customs.
  void GameOnCustoms() {
    watcher::Event e;
    e.Kind = "map";
    e.Map = "bigmap";
    core::CoreTestPeer::Event(*core_, e);
  }
  struct Got {
    int status = 0;
    std::string type, cache, body;
  };
  Got Get(const std::string& path, bool keyed = true) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Got g;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return g;
    std::string target = keyed ? path + (path.find('?') == std::string::npos ? "?k=" : "&k=") + key_ : path;
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string all;
    char b[65536];
    ssize_t n;
    while ((n = ::recv(fd, b, sizeof b, 0)) > 0) all.append(b, n);
    ::close(fd);
    auto end = all.find("\r\n\r\n");
    if (end == std::string::npos) return g;
    g.status = std::stoi(all.substr(9, 3));
    auto header = [&](const std::string& name) {
      auto at = all.find("\r\n" + name + ": ");
      if (at == std::string::npos || at > end) return std::string();
      at += name.size() + 4;
      return all.substr(at, all.find("\r\n", at) - at);
    };
    g.type = header("Content-Type");
    g.cache = header("Cache-Control");
    g.body = all.substr(end + 4);
    return g;
  }
  std::atomic<bool> hang_{false};
  fs::path dir_;
  std::unique_ptr<config::Store> cfg_;
  std::string key_;
  std::unique_ptr<qv::testing::TestServer> mirror_;
  std::unique_ptr<core::Core> core_;
  std::unique_ptr<Server> srv_;
  int port_ = 0;
  std::thread serving_;
};

TEST_F(DataRoutesTest, BeforeTheDataArrives) {
  EXPECT_EQ(Get("/api/maps").body, "null\n");
  auto map = Get("/api/map/customs");
  EXPECT_EQ(map.status, 404);
  EXPECT_EQ(map.body, "game data is still loading\n");
  auto svg = Get("/api/svg/Customs.svg");
  EXPECT_EQ(svg.status, 503);
  EXPECT_EQ(svg.body, "loading\n");
}

TEST_F(DataRoutesTest, MapsMapAndPictures) {
  auto db = core::StandInData();
  ASSERT_TRUE(db);
  core::CoreTestPeer::SetDB(*core_, db);

  auto list = json::parse(Get("/api/maps").body);
  ASSERT_FALSE(list.empty());
  std::vector<std::string> names;
  for (auto& e : list) {
    EXPECT_EQ(e.size(), 2u);
    names.push_back(e["name"]);
    EXPECT_NE(db->ProjectionOf(&db->Maps.at(e["key"])), nullptr) << e;
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  size_t with_projection = 0;
  for (auto& [k, m] : db->Maps) with_projection += db->ProjectionOf(&m) != nullptr;
  EXPECT_EQ(list.size(), with_projection);

  auto none = Get("/api/map/current");
  EXPECT_EQ(none.status, 204) << "no map known yet";
  EXPECT_EQ(none.body, "");
  EXPECT_EQ(Get("/api/map/nowhere").status, 404);
  GameOnCustoms();
  auto current = Get("/api/map/current");
  ASSERT_EQ(current.status, 200);
  EXPECT_EQ(current.type, "application/json");
  auto payload = nlohmann::ordered_json::parse(current.body);
  std::vector<std::string> keys;
  for (auto& [k, v] : payload.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"map", "projection", "markers", "goons", "floor"}));
  EXPECT_EQ(payload["map"]["normalizedName"], "customs");
  EXPECT_TRUE(payload["projection"].is_object());
  EXPECT_TRUE(payload["markers"].is_null());
  EXPECT_EQ(payload["floor"], "");
  // Goon reports: this map's, from the last 24 hours only.
  size_t recent = 0;
  auto now = FromUnixMillis(1'765'756'800'000);
  for (auto& g : db->Goons) recent += g.Map == "customs" && now - g.Time < std::chrono::hours(24);
  EXPECT_EQ(payload["goons"].is_null() ? 0u : payload["goons"].size(), recent);

  auto svg = Get("/api/svg/Customs.svg");
  ASSERT_EQ(svg.status, 200) << svg.body;
  EXPECT_EQ(svg.type, "image/svg+xml");
  EXPECT_EQ(svg.cache, "private, max-age=86400");
  EXPECT_NE(svg.body.find("<svg"), std::string::npos);
  int asked = mirror_->requests();
  EXPECT_EQ(Get("/api/svg/Customs.svg").status, 200);
  EXPECT_EQ(mirror_->requests(), asked) << "a fresh picture comes from the cache";
  EXPECT_EQ(Get("/api/svg/Nowhere.svg").status, 404);
  EXPECT_EQ(Get("/api/svg/..%2Fsettings.json").status, 404);
}

TEST_F(DataRoutesTest, ThePageCarriesTheMapOnScreenForTheKeyOnly) {
  const std::string plain = "<head></head>";
  EXPECT_EQ(Get("/").body, plain) << "no map yet";

  // A map name from the game data that would end the block, open a comment or start markup.
  const std::string hostile = "Customs</script><script>alert(1)</script><!-- & -->";
  auto db = std::make_shared<data::DB>(*core::StandInData());
  db->Maps.at("customs").Name = hostile;
  core::CoreTestPeer::SetDB(*core_, db);
  GameOnCustoms();

  auto page = Get("/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.cache, "no-store");
  const std::string open = R"(<script type="application/json" id="firstMap">)";
  auto from = page.body.find(open);
  ASSERT_NE(from, std::string::npos) << page.body;
  from += open.size();
  auto to = page.body.find("</script>", from);
  ASSERT_NE(to, std::string::npos);
  std::string block = page.body.substr(from, to - from);
  for (const char* bad : {"<", ">", "&"}) EXPECT_EQ(block.find(bad), std::string::npos) << bad;
  auto carried = json::parse(block);
  EXPECT_EQ(carried, json::parse(Get("/api/map/current").body));
  EXPECT_EQ(carried["map"]["name"], hostile);
  // The picture's download starts with the page only once the program holds the picture.
  const std::string preload =
      R"(<link rel="preload" as="fetch" crossorigin fetchpriority="high" href="/api/svg/Customs.svg?k=)" +
      key_ + "\">";
  EXPECT_EQ(page.body.find("rel=\"preload\""), std::string::npos) << page.body;
  ASSERT_EQ(Get("/api/svg/Customs.svg").status, 200);
  EXPECT_NE(Get("/").body.find(preload), std::string::npos);
  EXPECT_EQ(page.body.find("<!--first-map-->"), std::string::npos);

  // Without the key the page is the same for anyone: no map, no key.
  auto open_page = Get("/", false);
  EXPECT_EQ(open_page.status, 200);
  EXPECT_EQ(open_page.body, plain);
  EXPECT_EQ(Get("/?k=00112233445566778899aabb", false).body, plain) << "a wrong key";
}

TEST_F(DataRoutesTest, QuittingDoesNotWaitForAPictureDownload) {
  core::CoreTestPeer::SetDB(*core_, core::StandInData());
  hang_ = true;
  std::thread page([&] { Get("/api/svg/Customs.svg"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the download is under way
  auto began = std::chrono::steady_clock::now();
  srv_->Shutdown();
  // The grace for running requests, then the download is called off.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(2500));
  page.join();
}

}  // namespace
}  // namespace qv::server
