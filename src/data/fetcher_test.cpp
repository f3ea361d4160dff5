/*
 * Runs the Fetcher against small local HTTP servers and new temporary folders, and checks which
 * source answered, what was left in the cache and how many requests were made. Each server's
 * handler decides by request path or header what to reply, so a wrong address or a missing tag
 * shows up as a failed fetch. Tests that pass an empty bundled set switch off the carried
 * snapshot, which would otherwise hide a failure of the sources before it. The last test goes
 * through Load to check that the snapshot is enough for a first start.
 */
#include "data/fetcher.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "base/files.h"
#include "base/log.h"
#include "base/random.h"
#include "data/load.h"
#include "data/times.h"
#include "netx/test_server.h"

namespace qv::data {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::testing::HttpReply;
using qv::testing::TestServer;

constexpr auto kSix = std::chrono::milliseconds(6h);

fs::path TempDir() {
  const char* root = std::getenv("QV_TEST_TMP");
  // The random ending gives each call its own folder, so no test finds copies cached by another.
  fs::path dir = fs::path(root ? root : fs::temp_directory_path().string()) / ("fetcher-" + RandomHex(6));
  fs::create_directories(dir);
  return dir;
}

// An address where nothing listens.
std::string DeadUrl() {
  // The server had a real port and is gone once the function returns; the address is built before
  // that, so it is well formed but refuses connections.
  TestServer gone([](const std::string&) { return HttpReply(200, ""); });
  return gone.Url("/");
}

// Writes a cached copy the way the Fetcher lays it out. Without a fetch time no meta is written,
// and the tag and origin arguments have no effect. A failed ASSERT here leaves this helper but not
// the test that called it.
void WriteCache(const fs::path& dir, const std::string& file, const std::string& body,
                std::optional<Time> fetched, const std::string& etag = "\"e1\"",
                const std::string& from = "online") {
  fs::create_directories(dir);
  ASSERT_TRUE(WriteFileAtomic(dir / file, body));
  if (!fetched) return;
  nlohmann::ordered_json meta = {{"etag", etag}, {"fetched", FormatRFC3339(*fetched)}, {"from", from}};
  ASSERT_TRUE(WriteFileAtomic(dir / (file + ".meta"), meta.dump()));
}

nlohmann::json Meta(const fs::path& dir, const std::string& file) {
  return nlohmann::json::parse(ReadFile(dir / (file + ".meta")).value());
}

// Finds a header's value in the raw request, matching the name with its case. The 4 covers the
// line break before the name and the ": " after it: for "User-Agent" the value starts 10 + 4
// characters past the match. An absent header gives "".
std::string Header(const std::string& request, std::string_view name) {
  size_t at = request.find(std::string("\r\n") + std::string(name) + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return request.substr(at, request.find("\r\n", at) - at);
}

TEST(FetcherGetTest, FreshCacheAnswersWithoutNetwork) {
  struct Case {
    std::chrono::hours age;
    std::chrono::milliseconds max_age;
    const char* label;
    int requests;
  };
  // With a limit of 6 hours a copy 5 hours old is used and one 7 hours old is checked again; the
  // 1000-hour row shows that the caller's limit decides.
  const Case cases[] = {
      {5h, kSix, "cache", 0}, {5h, std::chrono::milliseconds(1000h), "cache", 0}, {7h, kSix, "online", 1}};
  for (const Case& c : cases) {
    TestServer online([](const std::string& req) {
      // Replies 304 just for the cached tag and 500 otherwise, so the 7-hour case cannot pass
      // unless the tag was sent.
      return Header(req, "If-None-Match") == "\"e1\"" ? HttpReply(304, "") : HttpReply(500, "");
    });
    fs::path dir = TempDir();
    // The origin is "server" although the public address will answer, so the check of "from" below
    // can tell a kept value from a rewritten one.
    WriteCache(dir, "regular_maps", "{\"old\":1}", Clock::now() - c.age, "\"e1\"", "server");
    Fetcher f({.cache_dir = dir, .data_url = online.Url("/"), .bundled = {}});
    auto got = f.Get({}, "regular/maps", c.max_age);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->source, c.label);
    // Holds for all cases: after a 304 the source is "online" but the bytes are still the cached
    // ones.
    EXPECT_EQ(got->bytes, "{\"old\":1}");
    EXPECT_EQ(online.requests(), c.requests);
    if (c.requests == 0) continue;
    // Not modified: the copy counts as fetched now, keeping its tag and origin.
    nlohmann::json meta = Meta(dir, "regular_maps");
    EXPECT_EQ(meta["etag"], "\"e1\"");
    EXPECT_EQ(meta["from"], "server");
    EXPECT_LT(Clock::now() - ParseRFC3339(meta["fetched"].get<std::string>()).value(), 1min);
    EXPECT_EQ(Header(online.received().at(0), "User-Agent"), "QuarryVane/1.0");
  }
}

TEST(FetcherGetTest, DownloadsAndCachesNewContent) {
  TestServer online([](const std::string& req) {
    return req.starts_with("GET /json/regular/tasks ") ? HttpReply(200, "{\"new\":2}", "ETag: \"e2\"\r\n")
                                                       : HttpReply(404, "");
  });
  fs::path dir = TempDir();
  // A copy without meta is infinitely old and has no tag to offer.
  WriteCache(dir, "regular_tasks", "{\"old\":1}", std::nullopt);
  Fetcher f({.cache_dir = dir, .data_url = online.Url("/json/"), .bundled = {}});
  // Even a limit of 1000 hours leads to a download, because a copy without a fetch time is never
  // fresh.
  auto got = f.Get({}, "regular/tasks", std::chrono::milliseconds(1000h));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->source, "online");
  EXPECT_EQ(got->bytes, "{\"new\":2}");
  EXPECT_EQ(Header(online.received().at(0), "If-None-Match"), "");
  EXPECT_EQ(ReadFile(dir / "regular_tasks").value(), "{\"new\":2}");
  // The atomic write must leave no temporary file behind.
  EXPECT_FALSE(fs::exists(dir / "regular_tasks.tmp"));
  nlohmann::json meta = Meta(dir, "regular_tasks");
  EXPECT_EQ(meta["etag"], "\"e2\"");
  EXPECT_EQ(meta["from"], "online");

  // Now fresh: no second request.
  ASSERT_TRUE(f.Get({}, "regular/tasks", kSix));
  // Still the one request from the first Get, so the second was answered from the cache and its
  // new meta.
  EXPECT_EQ(online.requests(), 1);
}

TEST(FetcherGetTest, FallsThroughSourcesInOrder) {
  std::string projections_path;
  TestServer online([](const std::string& req) {
    // A page with status 200 that is not JSON must count as a failure, or it would be cached as
    // map data.
    if (req.starts_with("GET /regular/maps ")) return HttpReply(200, "<html><body>Oops</body></html>");
    if (req.starts_with("GET /list.json ")) return HttpReply(200, "[]");
    return HttpReply(500, "{}");
  });
  TestServer mirror([](const std::string& req) {
    if (req.starts_with("GET /base/data/regular/maps ")) return HttpReply(200, "{\"mirror\":1}");
    return HttpReply(404, "{}");
  });
  fs::path dir = TempDir();
  // The server address ends in two slashes on purpose. Both are dropped, so the mirror is asked
  // for "/base/data/regular/maps", the path its handler expects.
  Fetcher f({.cache_dir = dir,
             .server = mirror.Url("/base//"),
             .data_url = online.Url("/"),
             .projections_url = online.Url("/list.json"),
             .bundled = {}});
  EXPECT_EQ(f.Server(), mirror.Url("/base"));

  auto maps = f.Get({}, "regular/maps", kSix);  // HTML with 200 is refused, the mirror answers
  ASSERT_TRUE(maps) << maps.error().message;
  EXPECT_EQ(maps->source, "server");
  EXPECT_EQ(Meta(dir, "regular_maps")["from"], "server");

  auto list = f.Get({}, "tdmaps.json", kSix);  // the projection list has its own address
  ASSERT_TRUE(list);
  EXPECT_EQ(list->source, "online");
  EXPECT_TRUE(fs::exists(dir / "tdmaps.json"));

  auto none = f.Get({}, "regular/traders", kSix);  // 500 then 404, no cache, no snapshot
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "could not load regular/traders");

  f.SetServer("");
  EXPECT_EQ(f.Server(), "");
  // The count is taken after the address is cleared; the next fetch fails as before, but must add
  // nothing to it.
  int before = mirror.requests();
  EXPECT_FALSE(f.Get({}, "regular/traders", kSix));
  EXPECT_EQ(mirror.requests(), before) << "no mirror once the setting is empty";
}

// The public service comes first whenever it answers, and a service that moved is followed there.
TEST(FetcherGetTest, PublicServiceWinsOverTheMirrorAndMayMove) {
  TestServer online([](const std::string& req) {
    if (req.starts_with("GET /regular/maps ")) return HttpReply(200, "{\"from\":\"public\"}");
    if (req.starts_with("GET /regular/tasks ")) return HttpReply(301, "", "Location: /v2/regular/tasks\r\n");
    if (req.starts_with("GET /v2/regular/tasks ")) return HttpReply(200, "{\"moved\":1}");
    return HttpReply(404, "");
  });
  // This mirror answers any path, so a fetch that wrongly reached it would succeed; the zero count
  // at the end is what proves it was left alone.
  TestServer mirror([](const std::string&) { return HttpReply(200, "{\"from\":\"mirror\"}"); });
  Fetcher f({.cache_dir = TempDir(), .server = mirror.Url(""), .data_url = online.Url("/"), .bundled = {}});
  auto maps = f.Get({}, "regular/maps", kSix);
  ASSERT_TRUE(maps) << maps.error().message;
  EXPECT_EQ(maps->bytes, "{\"from\":\"public\"}");
  EXPECT_EQ(maps->source, "online");
  auto tasks = f.Get({}, "regular/tasks", kSix);
  ASSERT_TRUE(tasks) << tasks.error().message;
  EXPECT_EQ(tasks->bytes, "{\"moved\":1}");
  // The label names the source that was asked, not the address the redirect led to.
  EXPECT_EQ(tasks->source, "online");
  EXPECT_EQ(mirror.requests(), 0);
}

TEST(FetcherGetTest, OfflineFallbacks) {
  fs::path dir = TempDir();
  // The log has to be open before the fetches, as the fallback line is read back from its file
  // below.
  ASSERT_TRUE(log::Open(dir / "test.log"));
  // 400 days old: when every source fails, the age of the copy no longer matters.
  WriteCache(dir, "regular_maps", "{\"stale\":1}", Clock::now() - 24h * 400);
  const std::string dead_server = DeadUrl(), dead_service = DeadUrl();
  // The bundled set is left at its default here, so the cached copy is seen to win over a real
  // snapshot.
  Fetcher f({.cache_dir = dir, .server = dead_server, .data_url = dead_service});
  auto stale = f.Get({}, "regular/maps", kSix);
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->source, "cache");
  EXPECT_EQ(stale->bytes, "{\"stale\":1}");
  // Falling back is told in one line that names each source and why it failed.
  std::string logged = ReadFile(dir / "test.log").value_or("");
  EXPECT_NE(logged.find("game data regular/maps: every source failed, using the cached copy: online (" +
                        dead_service + "regular/maps: "),
            std::string::npos)
      << logged;
  // dead_server ends in "/", which the Fetcher drops and then puts back in front of "data/", so
  // the text still matches.
  EXPECT_NE(logged.find("; server (" + dead_server), std::string::npos) << logged;

  // No cache: the carried snapshot, the regular files standing in for pve.
  auto pve = f.Get({}, "pve/maps", kSix);
  ASSERT_TRUE(pve) << pve.error().message;
  EXPECT_EQ(pve->source, "bundled");
  // Unpacking must give back the very bytes of the source file; the room added for the parser is
  // capacity and not content.
  EXPECT_EQ(pve->bytes, ReadFile(std::string(QV_GAMEDATA_DIR) + "/regular_maps.json").value());
  auto list = f.Get({}, "tdmaps.json", kSix);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->source, "bundled");
  // Neither cached nor in the snapshot, so the last fallback fails too.
  EXPECT_FALSE(f.Get({}, "regular/items", kSix));
  log::Close();
  logged = ReadFile(dir / "test.log").value_or("");
  EXPECT_NE(logged.find("game data pve/maps: every source failed, using the carried copy: online ("),
            std::string::npos)
      << logged;

  // A broken snapshot entry is an error, not a crash.
  const EmbeddedFile broken[] = {{"regular_traders.json.gz", "\x1f\x8b not really gzip"}};
  Fetcher g({.cache_dir = TempDir(), .data_url = DeadUrl(), .bundled = broken});
  auto bad = g.Get({}, "regular/traders", kSix);
  ASSERT_FALSE(bad);
  // The unpacking error stays inside the Fetcher; the caller gets the same message as for a file
  // with no copy at all.
  EXPECT_EQ(bad.error().message, "could not load regular/traders");
}

TEST(FetcherGetTest, UnwritableCacheStillServesContent) {
  TestServer online([](const std::string&) { return HttpReply(200, "{\"a\":1}"); });
  // A plain file stands where the cache's parent folder should be, so the folder cannot be made
  // and nothing can be saved. The download must still reach the caller.
  fs::path blocker = TempDir() / "file";
  std::ofstream(blocker) << "x";
  Fetcher f({.cache_dir = blocker / "cache", .data_url = online.Url("/"), .bundled = {}});
  auto got = f.Get({}, "regular/maps", kSix);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->source, "online");
  EXPECT_EQ(got->bytes, "{\"a\":1}");
}

TEST(FetcherGetTest, DownloadsReportHowFarTheyAre) {
  struct Case {
    const char* name;
    std::string head;  // the answer's status line and headers
    uint64_t total;    // what the reports announce
    bool reported;
  };
  constexpr size_t kBody = 300'000;  // several pieces of the client's reads
  const Case cases[] = {
      {"announced length", fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n[", kBody), kBody, true},
      {"length unknown", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n[", 0, true},
      {"not modified", "HTTP/1.1 304 Not Modified\r\nContent-Length: 0\r\n\r\n", 0, false},
  };
  for (const Case& c : cases) {
    TestServer online([&](const std::string&) {
      if (c.head.starts_with("HTTP/1.1 304")) return qv::testing::Reply(c.head);
      // The opening bracket is in the head and the closing one follows the filler, so the body is
      // 1 + 299,998 + 1 = 300,000 bytes.
      return qv::testing::Reply(c.head, kBody - 2, "]");
    });
    fs::path dir = TempDir();
    // No fetch time means no meta, so no tag is sent. The 304 in the last case is accepted because
    // a cached copy exists.
    WriteCache(dir, "regular_maps", "[1]", std::nullopt, "\"e1\"");
    std::vector<std::tuple<std::string, uint64_t, uint64_t>> seen;
    Fetcher f({.cache_dir = dir,
               .data_url = online.Url("/"),
               .bundled = {},
               .progress = [&](std::string_view name, uint64_t done, uint64_t total) {
                 seen.emplace_back(name, done, total);
               }});
    auto got = f.Get({}, "regular/maps", kSix);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    // A 304 brings no file, so progress must stay silent and the cached "[1]" comes back.
    if (!c.reported) {
      EXPECT_TRUE(seen.empty()) << c.name;
      EXPECT_EQ(got->bytes, "[1]");
      continue;
    }
    EXPECT_EQ(got->bytes.size(), kBody) << c.name;
    ASSERT_GE(seen.size(), 3u) << c.name << ": a start, pieces, the end";
    // The first report comes with the answer's head: 0 bytes done, and the announced total or 0
    // when no length was given.
    EXPECT_EQ(seen.front(), std::make_tuple(std::string("regular/maps"), uint64_t{0}, c.total)) << c.name;
    EXPECT_EQ(std::get<1>(seen.back()), kBody) << c.name;
    // Each later report follows a piece that added bytes, so the count must rise every time while
    // the total stays the same.
    for (size_t i = 1; i < seen.size(); ++i) {
      EXPECT_GT(std::get<1>(seen[i]), std::get<1>(seen[i - 1])) << c.name;
      EXPECT_EQ(std::get<2>(seen[i]), c.total) << c.name;
    }
  }
}

TEST(FetcherGetTest, OversizeBodyIsCutAndRefused) {
  TestServer online([](const std::string&) {
    // 1 + 70,000,000 + 1 bytes, more than the limit of 64 MiB (67,108,864). The body is cut, which
    // alone is enough to refuse it, and nothing may be cached.
    return qv::testing::Reply("HTTP/1.1 200 OK\r\nContent-Length: 70000002\r\n\r\n[", 70'000'000, "]");
  });
  fs::path dir = TempDir();
  Fetcher f({.cache_dir = dir, .data_url = online.Url("/"), .bundled = {}});
  auto got = f.Get({}, "regular/maps", kSix);
  ASSERT_FALSE(got);
  EXPECT_FALSE(fs::exists(dir / "regular_maps"));
}

TEST(FetcherSvgTest, NamesFreshnessAndSources) {
  int hits = 0;
  TestServer host([&](const std::string& req) {
    ++hits;
    if (req.starts_with("GET /maps/Woods.svg ")) return HttpReply(200, "<html>not a picture</html>");
    if (req.starts_with("GET /maps/Customs.svg ")) return HttpReply(200, "<?xml?><svg id=\"new\"/>");
    return HttpReply(404, "");
  });
  TestServer mirror([](const std::string& req) {
    if (req.starts_with("GET /maps/svg/Woods.svg ")) return HttpReply(200, "<svg id=\"mirror\"/>");
    return HttpReply(500, "");
  });
  fs::path dir = TempDir();
  Fetcher f({.cache_dir = dir, .server = mirror.Url(""), .bundled = {}});

  // In turn: an ending in capitals, a colon in the name, no name after the slash, an empty
  // address, and a query after the ending. Each is refused before any source is asked.
  for (const char* bad :
       {"https://a/Customs.SVG", "https://a/C:ustoms.svg", "https://a/", "", "https://a/x.svg?v=2"}) {
    auto r = f.GetSVG({}, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "bad svg name");
  }

  // Pictures have no meta, so their age is set through the file time. The stream is a temporary
  // that closes at the end of its statement; writing after the time was set would make the file
  // new again.
  auto put = [&](const char* name, const char* body, std::chrono::hours age) {
    fs::create_directories(dir / "svg");
    std::ofstream(dir / "svg" / name) << body;
    fs::last_write_time(dir / "svg" / name, fs::file_time_type::clock::now() - age);
  };
  // 6 days is inside the 7-day limit, so the host must see no request.
  put("Customs.svg", "<svg id=\"old\"/>", 24h * 6);
  EXPECT_EQ(f.GetSVG({}, host.Url("/maps/Customs.svg")).value(), "<svg id=\"old\"/>");
  EXPECT_EQ(hits, 0);

  put("Customs.svg", "<svg id=\"old\"/>", 24h * 8);
  // After 8 days the picture is fetched again. "<svg" may stand behind an XML header, as it is
  // searched for and not expected at the very start.
  EXPECT_EQ(f.GetSVG({}, host.Url("/maps/Customs.svg")).value(), "<?xml?><svg id=\"new\"/>");
  EXPECT_EQ(ReadFile(dir / "svg" / "Customs.svg").value(), "<?xml?><svg id=\"new\"/>");

  // An HTML page with 200 is not a picture; the mirror's copy is taken.
  EXPECT_EQ(f.GetSVG({}, host.Url("/maps/Woods.svg")).value(), "<svg id=\"mirror\"/>");

  put("Shoreline.svg", "<svg id=\"stale\"/>", 24h * 8);
  // The host replies 404 and the mirror 500, so the 8-day-old copy is used after all.
  EXPECT_EQ(f.GetSVG({}, host.Url("/maps/Shoreline.svg")).value(), "<svg id=\"stale\"/>");
  auto none = f.GetSVG({}, host.Url("/maps/Lighthouse.svg"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "map picture unavailable");
}

// With no cache, no mirror and both addresses dead, the snapshot is the one source left. The mode
// stays "pve" although the regular files stand in for it.
TEST(FetcherLoadTest, OfflineFirstStartUsesTheSnapshot) {
  Fetcher f({.cache_dir = TempDir(), .data_url = DeadUrl(), .projections_url = DeadUrl()});
  auto db = Load({}, f, "pve", kSix);
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_EQ((*db)->Source, "bundled");
  EXPECT_EQ((*db)->Mode, "pve");
  // These counts come from the carried data, so a new snapshot may need new numbers here.
  EXPECT_EQ((*db)->Maps.size(), 13u);
  EXPECT_EQ((*db)->Tasks.size(), 102u);
}

}  // namespace
}  // namespace qv::data
