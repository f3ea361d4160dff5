/*
 * Drives the whole server from outside, over loopback sockets, and checks the exact bytes and the
 * timing of its answers. Conn is one raw connection, Exchange sends a request and splits the
 * answer, and Get builds the request text, so a test can send things no proper client would.
 * ServerTest serves a temporary page folder and a small embedded kit on a second thread, with
 * short time limits that the sleeps and bounds in the tests are tuned to. Tests may also act on
 * the shared core, history and settings directly while the server runs.
 */
#include "server/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/clock.h"
#include "base/random.h"
#include "core/core.h"
#include "store/store.h"

namespace qv::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A raw HTTP/1.1 exchange over loopback: what a browser or a forger would send, byte for byte.
class Conn {
 public:
  // Connects at once but does not fail the test itself; connected_ holds the outcome, for tests
  // where a refused connection is a valid result.
  explicit Conn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A read gives up after five seconds, so a server that never answers or closes fails a test
    // instead of hanging it.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Conn() { ::close(fd_); }
  // True only if one call took the whole text. MSG_NOSIGNAL turns a write to a closed connection
  // into an error return; otherwise the signal would end the test program.
  bool Send(std::string_view s) { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }
  // Reads until `marker` has arrived (or the peer closes / the timeout passes).
  std::string ReadUntil(std::string_view marker) {
    // Searches everything received so far, not just new bytes, so a marker already in buf_ returns
    // at once. Clear buf_ before waiting for the same marker a second time.
    while (buf_.find(marker) == std::string::npos) {
      char b[4096];
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) break;
      buf_.append(b, n);
    }
    return buf_;
  }
  // The marker is a zero byte, which the answers read this way do not contain, so the read runs
  // until the server closes or the timeout passes. Binary test content has to avoid that byte.
  std::string ReadAll() { return ReadUntil(std::string(1, '\0')); }
  // Whether the server closed the connection (rather than the read timing out).
  bool Closed() {
    // Bytes that arrive before the close are kept in buf_, so a test can check afterwards that the
    // connection ended without an answer. A timeout or an error gives -1 and counts as not closed.
    char b[256];
    ssize_t n;
    while ((n = ::recv(fd_, b, sizeof b, 0)) > 0) buf_.append(b, n);
    return n == 0;
  }
  bool connected_ = false;
  int fd_ = -1;
  std::string buf_;
};

// The status stays 0 when too little came back to hold a status line. The head has the status line
// and headers without the blank line that ends them.
struct Answer {
  int status = 0;
  std::string head, body;
};

// The request should ask for Connection: close, unless the server is expected to close by itself;
// otherwise the read lasts until the timeout.
Answer Exchange(int port, const std::string& raw) {
  Conn c(port);
  // The result is not checked because the server may refuse a request and close before taking all
  // of it; the answer is what counts.
  c.Send(raw);
  std::string all = c.ReadAll();
  Answer a;
  auto end = all.find("\r\n\r\n");
  a.head = all.substr(0, end);
  if (end != std::string::npos) a.body = all.substr(end + 4);
  if (all.size() > 12) a.status = std::stoi(all.substr(9, 3));
  return a;
}

// Whatever is passed as `extra` must be whole header lines, each with its own "\r\n", since it is
// placed straight before the Connection line.
std::string Get(const std::string& target, const std::string& host = "127.0.0.1",
                const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "Connection: close\r\n\r\n";
}

// A running server with a core, settings and a history database of its own in a fresh folder for
// each test. The members are public to the tests through inheritance, so a test may replace the
// server as long as it leaves a joinable serving_ behind for TearDown.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv-server-" + RandomHex(6));
    cfg_ = config::Store::Open(dir_).first;
    key_ = cfg_->Get().key;
    history_ = std::move(*store::Store::Open(dir_ / "quarryvane.db"));
    core_ = core::Core::New("1.0.3", dir_, cfg_.get(), history_.get(), nullptr);
    fs::create_directories(dir_ / "page" / "vendor");
    std::ofstream(dir_ / "page" / "index.html") << "<!doctype html><title>map</title>";
    std::ofstream(dir_ / "page" / "vendor" / "leaflet.js") << "L={}";
    // Lies beside the page folder, not in it, as the target for paths that try to climb out.
    std::ofstream(dir_ / "secret.txt") << "outside";
    static const EmbeddedFile kUi[] = {{"ui.css", "body{}"}, {"fonts/a.woff2", "w2"}};
    ServerOptions o;
    // Far below the default of 20 seconds, so a stream test sees a ping without a long wait.
    o.ping_period = 150ms;
    // The tests sleep 800 and 900 ms to be well past this limit, and expect early answers within
    // 300 ms, before the body limit. Change these values together.
    o.http.header_timeout = 400ms;
    o.http.body_timeout = 400ms;
    srv_ = std::make_unique<Server>(core_.get(), FileSet::Folder(dir_ / "page"), FileSet::Embedded(kUi), o);
    // Starts range from 40000 to 49998 in steps of two: id 6123 gives 40000 + 1123 * 2 = 42246.
    // Runs may overlap, so Listen can end up on a later port, and port_ takes the one it returns.
    auto port = srv_->Listen(40000 + static_cast<int>(::getpid() % 5000) * 2);
    ASSERT_TRUE(port) << port.error().message;
    port_ = *port;
    serving_ = std::thread([this] { EXPECT_TRUE(srv_->Serve()); });
  }
  // The serving thread has to be joined before the server is destroyed, and the server before the
  // core it points to. The core was given bare pointers to the history and the settings, so those
  // outlive it. The database is released before its folder is removed.
  void TearDown() override {
    srv_->Shutdown();
    serving_.join();
    srv_.reset();
    core_.reset();
    history_.reset();
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::unique_ptr<config::Store> cfg_;
  std::unique_ptr<store::Store> history_;
  std::string key_;
  std::unique_ptr<core::Core> core_;
  std::unique_ptr<Server> srv_;
  int port_ = 0;
  std::thread serving_;
};

// A plain function test without a server. "localhost:47815" has one colon and is cut there, while
// "::1" has two and is read whole as an address. After a closing bracket only a port may follow,
// so "[::1]x" fails. Any address starting with 127 passes, and names must match exactly.
TEST(HostAllowed, OnlyThisPc) {
  struct Case {
    std::string host;
    bool ok;
  };
  for (auto c : std::vector<Case>{{"127.0.0.1:47815", true},
                                  {"127.0.0.1", true},
                                  {"127.8.9.10:80", true},
                                  {"localhost", true},
                                  {"localhost:47815", true},
                                  {"[::1]:47815", true},
                                  {"[::1]", true},
                                  {"::1", true},
                                  {"", false},
                                  {"LOCALHOST.evil.com", false},
                                  {"localhost.localdomain", false},
                                  {"192.168.1.20:47815", false},
                                  {"10.0.0.1", false},
                                  {"[::2]:80", false},
                                  {"[::1]x", false},
                                  {"evil.com", false},
                                  {"128.0.0.1", false}}) {
    EXPECT_EQ(HostAllowed(c.host), c.ok) << c.host;
  }
}

// The host is judged before the key, so even the right key gets 403.
TEST_F(ServerTest, ForgedHostIsForbiddenEvenWithTheKey) {
  for (std::string host :
       std::vector<std::string>{"evil.com", "192.168.1.20:" + std::to_string(port_), "localhost.evil.com"}) {
    auto a = Exchange(port_, Get("/api/state", host, "X-QV-Key: " + key_ + "\r\n"));
    EXPECT_EQ(a.status, 403) << host;
    EXPECT_EQ(a.body, "forbidden\n");
  }
  // The connection itself runs over IPv4; only the text of the Host header is judged, so the IPv6
  // form passes here too.
  auto ok =
      Exchange(port_, Get("/api/state", "[::1]:" + std::to_string(port_), "X-QV-Key: " + key_ + "\r\n"));
  EXPECT_EQ(ok.status, 200);
}

TEST_F(ServerTest, KeyFromHeaderElseQuery) {
  // Repeats the server's own wording plus the line break that ends a text answer; a change to that
  // wording must be made here as well.
  const std::string need = "This link is missing its access key. Open the map from Quarry Vane.\n";
  struct Case {
    std::string target, header;
    int status;
  };
  std::vector<Case> cases = {
      {"/api/state", "", 401},
      {"/api/state?k=" + key_, "", 200},
      {"/api/state?k=" + key_, "X-QV-Key: wrong\r\n", 401},  // the header wins
      {"/api/state?k=wrong", "X-QV-Key: " + key_ + "\r\n", 200},
      {"/api/state?k=" + key_, "X-QV-Key: \r\n", 200},  // an empty header falls back
      {"/api/state?k=" + key_.substr(0, 23), "", 401},
      {"/events?k=wrong", "", 401},
  };
  for (auto& c : cases) {
    auto a = Exchange(port_, Get(c.target, "127.0.0.1", c.header));
    EXPECT_EQ(a.status, c.status) << c.target << " " << c.header;
    if (c.status == 401) {
      EXPECT_EQ(a.body, need);
    }
    // Decide sets these two headers after the host check and before the key check, so a 401
    // carries them as well as a 200.
    EXPECT_NE(a.head.find("X-Content-Type-Options: nosniff"), std::string::npos);
    EXPECT_NE(a.head.find("Referrer-Policy: no-referrer"), std::string::npos);
  }
  // With no stored key, nothing passes, not even an empty one.
  cfg_->Update([](config::Settings& s) { s.key = ""; });
  EXPECT_EQ(Exchange(port_, Get("/api/state?k=", "127.0.0.1", "X-QV-Key: \r\n")).status, 401);
}

TEST_F(ServerTest, StateIsTheViewAsJson) {
  auto a = Exchange(port_, Get("/api/state?k=" + key_));
  ASSERT_EQ(a.status, 200);
  EXPECT_NE(a.head.find("Content-Type: application/json"), std::string::npos);
  EXPECT_NE(a.head.find("Cache-Control: no-store"), std::string::npos);
  ASSERT_FALSE(a.body.empty());
  // The line break is not part of the shared view text; the route adds it as a trailer.
  EXPECT_EQ(a.body.back(), '\n');
  auto j = nlohmann::json::parse(a.body);
  EXPECT_EQ(j["app"]["name"], "Quarry Vane");
  // The key opens every API route, so the view must not give it away in its text.
  EXPECT_EQ(a.body.find(key_), std::string::npos);
}

// Writes straight to the database the core uses and reads it back through the routes. The second
// point is stored under raid 0, so it must not be counted for the real raid or appear in its
// trail.
TEST_F(ServerTest, HistoryRoutes) {
  auto raid = *history_->StartRaid("customs", "regular", FromUnixMillis(1000));
  ASSERT_TRUE(history_->AddPoint(raid, {.TS = 2000, .X = 1.5, .Y = 2, .Z = -3.25, .Shot = "a.png"}));
  ASSERT_TRUE(history_->AddPoint(0, {.TS = 2500, .X = 9, .Z = 9}));
  // Adds the key with whichever separator fits: "/api/raids" gets "?k=" and
  // "/api/raids?map=customs" gets "&k=".
  auto get = [&](const std::string& target) {
    auto a = Exchange(port_, Get(target + (target.find('?') == std::string::npos ? "?" : "&") + "k=" + key_));
    EXPECT_EQ(a.status, 200) << target;
    return nlohmann::json::parse(a.body);
  };
  auto raids = get("/api/raids?map=customs");
  ASSERT_EQ(raids.size(), 1u);
  EXPECT_EQ(raids[0]["id"], raid);
  EXPECT_EQ(raids[0]["points"], 1);
  EXPECT_EQ(get("/api/raids?map=woods").size(), 0u);
  EXPECT_EQ(get("/api/raids").size(), 1u);
  auto trail = get("/api/raids/" + std::to_string(raid));
  ASSERT_EQ(trail.size(), 1u);
  EXPECT_EQ(trail[0]["x"], 1.5);
  // Not a number: the trail of raid 0, the points that belong to no raid.
  auto zero = get("/api/raids/abc");
  ASSERT_EQ(zero.size(), 1u);
  EXPECT_EQ(zero[0]["x"], 9);
  // Each pair is X and Z, with Y left out. The point of raid 0 at 9, 9 is missing because it
  // belongs to no raid on this map.
  EXPECT_EQ(get("/api/heat?map=customs"), nlohmann::json::parse("[[1.5, -3.25]]"));
  // The path splits into "", "api", "raids" and an empty last segment. A placeholder never matches
  // an empty segment, so the request falls through to the page files, where nothing has that name.
  EXPECT_EQ(Exchange(port_, Get("/api/raids/?k=" + key_)).status, 404)
      << "an empty id is not the trail route";
}

TEST_F(ServerTest, MethodsHeadAndFiles) {
  // No key is sent, yet the answer is 405 and not 401: a route with another method is skipped
  // before its key is checked.
  auto post = Exchange(
      port_,
      "POST /api/state HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  EXPECT_EQ(post.status, 405);
  // HEAD is routed as GET, so it needs the key as well.
  auto head = Exchange(
      port_, "HEAD /api/state?k=" + key_ + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  // The body is left out, but the headers must not claim that the resource itself is empty.
  EXPECT_EQ(head.head.find("Content-Length: 0"), std::string::npos);

  auto index = Exchange(port_, Get("/"));
  EXPECT_EQ(index.status, 200);
  // The page comes back unchanged and needs no key, as it holds neither the start script's tag nor
  // the slot for the first map.
  EXPECT_EQ(index.body, "<!doctype html><title>map</title>");
  EXPECT_NE(index.head.find("Content-Type: text/html"), std::string::npos);
  EXPECT_NE(index.head.find("Cache-Control: no-cache"), std::string::npos);
  EXPECT_NE(index.head.find("Content-Security-Policy: " + srv_->ContentSecurityPolicy()), std::string::npos);
  EXPECT_EQ(Exchange(port_, Get("/vendor/leaflet.js")).body, "L={}");
  // The raw client sends these paths as written, whereas a browser would usually resolve the dots
  // first. Plain and percent-encoded climbs and a bare folder all get the same 404 as a missing
  // file.
  for (std::string bad :
       {"/missing.js", "/../secret.txt", "/vendor/../../secret.txt", "/%2e%2e/secret.txt", "/vendor/"}) {
    auto a = Exchange(port_, Get(bad));
    EXPECT_EQ(a.status, 404) << bad;
    EXPECT_EQ(a.body, "404 page not found\n");
  }
  auto kit = Exchange(port_, Get("/ui/fonts/a.woff2"));
  EXPECT_EQ(kit.status, 200);
  EXPECT_EQ(kit.body, "w2");
  EXPECT_NE(kit.head.find("Content-Type: font/woff2"), std::string::npos);
  // The policy and the cache rule are set only for the page's files, not for those under /ui.
  EXPECT_EQ(kit.head.find("Content-Security-Policy"), std::string::npos);
  EXPECT_EQ(kit.head.find("no-cache"), std::string::npos);
}

// Needs the exact spelling of the name and returns an empty text if it is absent. The 4 skips the
// leading "\r\n" and the ": ", so for ETag the value starts 8 characters on. The last header has
// no line end in `head`, and substr then stops at the end of the text.
std::string HeaderValue(const std::string& head, std::string_view name) {
  auto at = head.find(std::string("\r\n") + std::string(name) + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return head.substr(at, head.find("\r\n", at) - at);
}

TEST_F(ServerTest, FilesTheBrowserHoldsAnswerNotModifiedUntilTheyChange) {
  for (std::string path : {"/vendor/leaflet.js", "/ui/ui.css"}) {
    auto first = Exchange(port_, Get(path));
    std::string tag = HeaderValue(first.head, "ETag");
    ASSERT_FALSE(tag.empty()) << path;
    // The same tag, its weak form, a list containing it and the star all count as a match, as
    // If-None-Match compares weakly.
    for (std::string given : {tag, "W/" + tag, "\"other\", " + tag, std::string("*")}) {
      auto again = Exchange(port_, Get(path, "127.0.0.1", "If-None-Match: " + given + "\r\n"));
      EXPECT_EQ(again.status, 304) << path << " " << given;
      EXPECT_TRUE(again.body.empty()) << path;
      EXPECT_EQ(HeaderValue(again.head, "ETag"), tag);
    }
    EXPECT_EQ(Exchange(port_, Get(path, "127.0.0.1", "If-None-Match: \"other\"\r\n")).status, 200) << path;
  }
  // A page file edited in place gets a new tag, and the old one no longer matches.
  auto before = HeaderValue(Exchange(port_, Get("/vendor/leaflet.js")).head, "ETag");
  // The temporary stream closes at the end of this statement, so the new bytes are in the file
  // before the next request asks for it.
  std::ofstream(dir_ / "page" / "vendor" / "leaflet.js") << "L={v:2}";
  auto after = Exchange(port_, Get("/vendor/leaflet.js", "127.0.0.1", "If-None-Match: " + before + "\r\n"));
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, "L={v:2}");
  // Carried files differing in their bytes differ in their tags.
  EXPECT_NE(HeaderValue(Exchange(port_, Get("/ui/ui.css")).head, "ETag"),
            HeaderValue(Exchange(port_, Get("/ui/fonts/a.woff2")).head, "ETag"));
}

TEST_F(ServerTest, TheStartScriptIsCarriedInThePageUnderItsHash) {
  // Both texts must equal the server's own constants character for character; with any difference
  // the server would not find the tag and would send the page as it is.
  const std::string open = R"(<script type="module" async blocking="render")";
  const std::string tag = open + R"( src="boot.js"></script>)";
  std::ofstream(dir_ / "page" / "index.html") << "<head>" << tag << "</head>";
  struct Case {
    const char* name;
    std::string script;
    bool carried;
  };
  for (const Case& c : {Case{"plain script", "start();", true},
                        Case{"script that would end its element", "s = '</script><b>';", false},
                        Case{"script that opens a comment", "s = '<!--';", false}}) {
    // Replaced in each round while the server runs; the script is read again for every page load,
    // so no restart is needed.
    std::ofstream(dir_ / "page" / "boot.js", std::ios::trunc) << c.script;
    auto page = Exchange(port_, Get("/"));
    ASSERT_EQ(page.status, 200) << c.name;
    std::string policy = HeaderValue(page.head, "Content-Security-Policy");
    if (c.carried) {
      // The src attribute is gone and the script's text stands inside the element instead.
      EXPECT_EQ(page.body, "<head>" + open + ">" + c.script + "</script></head>") << c.name;
      // sha256 of "start();", base64
      EXPECT_EQ(policy, srv_->ContentSecurityPolicy("'sha256-E6jQvrT2ZivWG9GJ4AAEZf4MhI7l3QkLroW4hgvUT4c='"));
      EXPECT_NE(policy.find("script-src 'self' 'sha256-"), std::string::npos) << policy;
    } else {
      // A script with "</" or "<!--" in it stays a separate file. The page keeps its tag and the
      // policy gets no hash, since 'self' already allows that file.
      EXPECT_EQ(page.body, "<head>" + tag + "</head>") << c.name;
      EXPECT_EQ(policy, srv_->ContentSecurityPolicy()) << c.name;
    }
  }
  // Still a file of its own for the page that falls back to it.
  EXPECT_EQ(Exchange(port_, Get("/boot.js")).status, 200);
}

TEST_F(ServerTest, GarbageAndOversizeRequestsLeaveTheServerServing) {
  // Status 0 means no HTTP answer came back: input that is not a request is simply dropped.
  EXPECT_EQ(Exchange(port_, "\x16\x03\x01garbage\r\n\r\n").status, 0);
  auto big =
      Exchange(port_, "GET / HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(100000, 'a') + "\r\n\r\n");
  // Either an error status or a dropped connection will do; what matters is that the next request
  // is still served.
  EXPECT_NE(big.status, 200);
  EXPECT_EQ(Exchange(port_, Get("/api/state?k=" + key_)).status, 200);
}

TEST_F(ServerTest, EventStreamStartsWithStateThenPingsAndCarriesMessages) {
  Conn c(port_);
  ASSERT_TRUE(c.Send(Get("/events?k=" + key_)));
  // The header block ends in "\r\n\r\n", which does not contain "\n\n", so this read runs on to
  // the end of the first event.
  std::string got = c.ReadUntil("\n\n");
  EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(got.find("Cache-Control: no-cache"), std::string::npos);
  auto body = got.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  // The first chunk is the first message: the state.
  EXPECT_NE(got.find("data: {\"t\":\"state\",\"d\":{\"app\":", body), std::string::npos);
  EXPECT_NE(c.ReadUntil(": ping\n\n").find(": ping\n\n"), std::string::npos);
  // An ordered object keeps kind before text, which the literal comparison below relies on.
  nlohmann::ordered_json d = {{"kind", "good"}, {"text", "hi"}};
  // Published from the test's thread; it reaches the stream through the queue that Events
  // subscribed, and is wrapped there in the data prefix and the blank line.
  core_->Publish("toast", &d);
  EXPECT_NE(c.ReadUntil("\"hi\"}}\n\n")
                .find("data: {\"t\":\"toast\",\"d\":{\"kind\":\"good\",\"text\":\"hi\"}}\n\n"),
            std::string::npos);
}

TEST_F(ServerTest, SlowHeadersAreCutOffButStreamsLiveOn) {
  Conn slow(port_);
  // The Host line is cut off in the middle, so the headers never end and the header time limit
  // applies.
  ASSERT_TRUE(slow.Send("GET /api/state HTTP/1.1\r\nHost: local"));
  Conn stream(port_);
  ASSERT_TRUE(stream.Send(Get("/events?k=" + key_)));
  // Waiting for the first event makes sure the stream is subscribed before anything is published.
  stream.ReadUntil("\n\n");
  std::this_thread::sleep_for(800ms);
  EXPECT_TRUE(slow.Closed()) << "the half-sent request is dropped after the header time limit";
  // The connection is closed without any error answer.
  EXPECT_EQ(slow.buf_, "");
  nlohmann::ordered_json d = {{"kind", "good"}, {"text", "still here"}};
  core_->Publish("toast", &d);
  EXPECT_NE(stream.ReadUntil("still here").find("still here"), std::string::npos);
}

TEST_F(ServerTest, ShutdownEndsOpenStreamsQuickly) {
  Conn c(port_);
  ASSERT_TRUE(c.Send(Get("/events?k=" + key_)));
  c.ReadUntil("\n\n");
  auto began = std::chrono::steady_clock::now();
  // TearDown calls Shutdown again after this, so a second call has to be harmless.
  srv_->Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  Conn late(port_);
  // Any of three outcomes passes: the connection is refused, the send fails, or nothing comes
  // back.
  EXPECT_FALSE(late.connected_ && late.Send(Get("/")) && !late.ReadAll().empty());
}

// The targets without a leading slash fail before the routes are looked at, so even the right key
// changes nothing. A repeated Host header is refused whatever its values: with the other host
// first the answer is still 400 and not the 403 of the host check.
TEST_F(ServerTest, MalformedRequestsAnswerAndTheServerLivesOn) {
  struct Case {
    std::string name, raw;
    int status;
  };
  const std::string k = "X-QV-Key: " + key_ + "\r\n";
  std::vector<Case> cases = {
      {"empty path", "GET ?a HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 400},
      {"empty path with key", "GET ?k=" + key_ + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
       400},
      {"asterisk", "GET * HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 400},
      {"absolute form",
       "GET http://evil.com/api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n" + k + "Connection: close\r\n\r\n",
       400},
      {"loopback host then another", Get("/api/state", "127.0.0.1", k + "Host: evil.com\r\n"), 400},
      {"another host then loopback", Get("/api/state", "evil.com", k + "Host: 127.0.0.1\r\n"), 400},
      {"same host twice", Get("/api/state", "127.0.0.1", k + "Host: 127.0.0.1\r\n"), 400},
      {"NUL in a screenshot name", Get("/api/shot/0/notes.txt%00.png", "127.0.0.1", k), 404},
      {"line feed in a screenshot name", Get("/api/shot/0/notes.txt%0a.png", "127.0.0.1", k), 404},
      {"NUL in a page file", Get("/index.html%00.png"), 404},
      {"control byte in a kit file", Get("/ui/ui.css%01"), 404},
  };
  // Without the name check, the game's screenshot folder would hand out this file.
  fs::create_directories(dir_ / "shots" / "0");
  std::ofstream(dir_ / "shots" / "0" / "notes.txt") << "private";
  for (auto& c : cases) {
    auto a = Exchange(port_, c.raw);
    EXPECT_EQ(a.status, c.status) << c.name;
    // Whatever the status, the text of notes.txt must not turn up in an answer.
    EXPECT_EQ(a.body.find("private"), std::string::npos) << c.name;
  }
  EXPECT_EQ(Exchange(port_, Get("/api/state?k=" + key_)).status, 200);
}

TEST_F(ServerTest, ScreenshotsAreSentFromTheFileAndOnlyRegularFiles) {
  fs::create_directories(dir_ / "shots" / "7");
  std::string big(3 << 20, '\0');
  // Gives printable characters from '0' to 'l' and so no zero byte, which ReadAll would stop at.
  // The pattern repeats every 61 bytes, which does not divide the usual buffer sizes, so a lost or
  // shifted block shows up in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('0' + i * 131 % 61);
  std::ofstream(dir_ / "shots" / "7" / "big.png", std::ios::binary) << big;
  auto a = Exchange(port_, Get("/api/shot/7/big.png?k=" + key_));
  ASSERT_EQ(a.status, 200);
  EXPECT_NE(a.head.find("Content-Type: image/png"), std::string::npos);
  EXPECT_NE(a.head.find("Cache-Control: private, max-age=86400"), std::string::npos);
  EXPECT_NE(a.head.find("Content-Length: " + std::to_string(big.size())), std::string::npos);
  // Compared as a plain condition so that a failure does not print two texts of 3 MB each.
  EXPECT_TRUE(a.body == big);
  auto head = Exchange(port_, "HEAD /api/shot/7/big.png?k=" + key_ +
                                  " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());

  // A named pipe would hold the request (and a thread) until someone writes to it.
  ASSERT_EQ(::mkfifo((dir_ / "shots" / "7" / "pipe.png").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir_ / "page" / "pipe.js").c_str(), 0600), 0);
  EXPECT_EQ(Exchange(port_, Get("/api/shot/7/pipe.png?k=" + key_)).status, 404);
  EXPECT_EQ(Exchange(port_, Get("/pipe.js")).status, 404);
  // A folder with a picture's name has to be refused by its type, since its name looks right.
  fs::create_directories(dir_ / "shots" / "7" / "dir.png");
  EXPECT_EQ(Exchange(port_, Get("/api/shot/7/dir.png?k=" + key_)).status, 404);
}

TEST_F(ServerTest, HostAndKeyAreCheckedBeforeTheBody) {
  // A body announced and never sent: the answer does not wait for it.
  struct Case {
    std::string method, host, target;
    int status;
  };
  // The three refusals Decide can give from the headers alone: wrong host, missing key, and a
  // method the path does not take.
  for (auto& c : std::vector<Case>{{"POST", "evil.com", "/api/state?k=" + key_, 403},
                                   {"GET", "127.0.0.1", "/api/state", 401},
                                   {"POST", "127.0.0.1", "/api/state?k=" + key_, 405}}) {
    Conn conn(port_);
    auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(conn.Send(c.method + " " + c.target + " HTTP/1.1\r\nHost: " + c.host +
                          "\r\nContent-Length: 5000\r\n\r\n"));
    std::string got = conn.ReadUntil("\r\n\r\n");
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << c.host << c.target;
    // Less than the body limit of 400 ms, so an answer given only after waiting for the body would
    // fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 300ms) << c.host << c.target;
  }
  // A body that never comes is cut off at its time limit.
  Conn slow(port_);
  // Three of ten announced bytes are sent, so this request passes the header checks and is then
  // cut off by the body limit, without an answer.
  ASSERT_TRUE(slow.Send("GET /api/state?k=" + key_ +
                        " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\nabc"));
  auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(slow.Closed());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  EXPECT_EQ(slow.buf_, "");
}

// The header time limit must not run between requests. The request has no Connection line, and
// HTTP/1.1 then keeps the connection open.
TEST_F(ServerTest, IdleKeepAliveConnectionsAreNotCut) {
  Conn c(port_);
  const std::string req = "GET /api/state?k=" + key_ + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
  ASSERT_TRUE(c.Send(req));
  // The connection stays open, so the end of the answer is found by the closing brace and the line
  // break after it.
  c.ReadUntil("}\n");
  std::this_thread::sleep_for(900ms);  // more than twice the header time limit
  // Without this the next ReadUntil would find the marker in the first answer and return at once.
  c.buf_.clear();
  ASSERT_TRUE(c.Send(req));
  EXPECT_EQ(c.ReadUntil("}\n").substr(0, 12), "HTTP/1.1 200");
}

TEST_F(ServerTest, StreamsHoldNoThreadAndNoticeADepartedPageAtOnce) {
  // Linux lists one entry per thread of the process here, so the count includes the test's own
  // threads and the core's.
  auto threads = [] {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  std::vector<std::unique_ptr<Conn>> pages;
  pages.push_back(std::make_unique<Conn>(port_));  // the first one may start lazily made threads
  ASSERT_TRUE(pages.back()->Send(Get("/events?k=" + key_)));
  pages.back()->ReadUntil("\n\n");
  const size_t before = threads();
  for (int i = 0; i < 10; ++i) {
    pages.push_back(std::make_unique<Conn>(port_));
    ASSERT_TRUE(pages.back()->Send(Get("/events?k=" + key_)));
    EXPECT_NE(pages.back()->ReadUntil("\n\n").find("\"t\":\"state\""), std::string::npos);
  }
  // Ten more open streams must add no thread at all; a server with a thread for each stream would
  // show ten more.
  EXPECT_EQ(threads(), before);
  // A page that stops sending is a page that went away: pings alone would never notice, as
  // writes to a half-closed connection still succeed.
  auto& page = *pages.back();
  ::shutdown(page.fd_, SHUT_WR);
  auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(page.Closed());
  // The page must be noticed by its closed sending side, well before the read timeout of five
  // seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
}

TEST_F(ServerTest, ConnectionsBeyondTheCapAreRefusedNotFatal) {
  // The fixture's server is stopped and joined first, because assigning to a thread object that is
  // still joinable ends the program.
  srv_->Shutdown();
  serving_.join();
  ServerOptions o;
  o.http.max_connections = 4;
  srv_ = std::make_unique<Server>(core_.get(), FileSet::Folder(dir_ / "page"), FileSet::Folder(dir_ / "page"),
                                  o);
  // The old port is only the first one tried; Listen moves on if it is not free yet.
  port_ = *srv_->Listen(port_);
  serving_ = std::thread([this] { EXPECT_TRUE(srv_->Serve()); });
  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<Conn>(port_));
    ASSERT_TRUE(held.back()->Send(Get("/events?k=" + key_)));
    // Reading the first event proves that the server has taken this connection, so all four count
    // against the cap before the fifth arrives.
    held.back()->ReadUntil("\n\n");
  }
  Conn extra(port_);
  // The system may complete the connection before the server looks at it, so the refusal shows as
  // a close without an answer.
  EXPECT_TRUE(extra.Closed());
  EXPECT_EQ(extra.buf_, "");
  held.clear();
  bool served = false;
  // The server needs a moment to notice that the four pages are gone, so the request is repeated
  // up to 50 times, 20 ms apart.
  for (int i = 0; i < 50 && !served; ++i) {
    served = Exchange(port_, Get("/")).status == 200;
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
}

TEST(Listen, TwentyPortsFromTheFirst) {
  auto dir = fs::temp_directory_path() / ("qv-listen-" + RandomHex(6));
  auto cfg = config::Store::Open(dir).first;
  auto core = core::Core::New("1.0.3", dir, cfg.get(), nullptr, nullptr);
  // Hold 20 ports in a row, leave the 21st free. Another test's connection may own a port of the
  // run (they come from the same range), so a run that cannot be held whole is tried elsewhere.
  auto hold_run = [](int base, std::vector<int>& held) {
    // Goes through 21 ports: the first 20 are bound and kept, the last is only tested. On failure
    // the ports held so far are released and the list is emptied, which the size check after the
    // attempts relies on.
    for (int p = base; p <= base + 20; ++p) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(p));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      if (!bound || p == base + 20) {
        ::close(fd);  // the 21st only has to be free
        if (bound) return true;
        for (int h : held) ::close(h);
        held.clear();
        return false;
      }
      ::listen(fd, 1);
      held.push_back(fd);
    }
    return false;
  };
  std::vector<int> held;
  int base = 0;
  for (int attempt = 0; attempt < 20; ++attempt) {
    // Stays between 42000 and 61999 and moves 500 ports per attempt: id 1234 starts at 42000 + 434
    // * 25 = 52850, then tries 53350. Id 799 starts at 61975 and wraps round to 42475.
    base = 42000 + (static_cast<int>(::getpid() % 800) * 25 + attempt * 500) % 20000;
    if (hold_run(base, held)) break;
  }
  ASSERT_EQ(held.size(), 20u);
  static const EmbeddedFile kNone[] = {{"", ""}};
  Server a(core.get(), FileSet::Embedded(kNone), FileSet::Embedded(kNone));
  auto fail = a.Listen(base);
  ASSERT_FALSE(fail);
  // The message names the last port tried, which shows that the search covered all 20 and stopped
  // there.
  EXPECT_NE(fail.error().message.find(std::to_string(base + 19)), std::string::npos);
  Server b(core.get(), FileSet::Embedded(kNone), FileSet::Embedded(kNone));
  // Starting one port higher brings the free port in as the 20th and last try. With a base of
  // 52850 the first server fails on 52850 to 52869, and this one opens 52870.
  EXPECT_EQ(b.Listen(base + 1).value_or(0), base + 20);
  for (int fd : held) ::close(fd);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qv::server
