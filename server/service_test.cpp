// qv-server over real loopback sockets: WebSocket clients written here (plain and TLS with a
// certificate made at test time), the project's HTTP client, and the executable itself.

#include "service.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/random.h"
#include "base/test_child.h"
#include "netx/http.h"
#include "netx/test_cert.h"
#include "shared/auth.h"
#include "shared/namehash.h"
#include "shared/wire.h"

extern char** environ;

namespace qv::qvs {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// QV_TEST_TMP overrides the system's temporary folder. The random suffix keeps tests that run at
// the same time apart; the caller removes the folder.
fs::path TempDir() {
  const char* tmp = std::getenv("QV_TEST_TMP");
  fs::path dir = fs::path(tmp ? tmp : fs::temp_directory_path().string()) / ("qvs-" + RandomHex(6));
  fs::create_directories(dir);
  return dir;
}

using Certificate = qv::testing::CertificateFiles;

// The service on its own thread, on a free loopback port.
class Running {
 public:
  // Make returns with the socket already listening, so a client may connect before the thread
  // reaches Run; the connection then waits in the backlog.
  explicit Running(Options o) {
    auto made = Service::Make(o);
    if (!made) throw std::runtime_error(made.error().message);
    service_ = std::move(*made);
    std::string a = service_->Address();
    port_ = std::stoi(a.substr(a.rfind(':') + 1));
    // With false the service leaves SIGINT and SIGTERM to the test process.
    thread_ = std::thread([this] { service_->Run(false); });
  }
  // Run has to return before the join can, and the join has to come before the members go:
  // destroying a joinable thread ends the process, and the thread still uses service_.
  ~Running() {
    service_->Stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::string Url(const std::string& path, const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  std::unique_ptr<Service> service_;
  int port_ = 0;
  std::thread thread_;
};

// A blocking WebSocket client; reads give up after a few seconds so a silent server cannot hang a test.
template <class Next>
class Ws {
 public:
  // A plain client is built from an io_context alone, a TLS client from an io_context and an
  // ssl::context; both go straight to the layer below the WebSocket.
  template <class... Args>
  explicit Ws(Args&&... args) : ws_(std::forward<Args>(args)...) {}

  bool Open(int port) {
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws_);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
    if (ec) return false;
    timeval tv{.tv_sec = 8, .tv_usec = 0};
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Only the TLS variant has this layer. Its handshake comes before the upgrade request, which
    // must already travel encrypted.
    if constexpr (!std::is_same_v<Next, tcp::socket>) {
      ws_.next_layer().handshake(ssl::stream_base::client, ec);
      if (ec) return false;
    }
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws", ec);
    return !ec;
  }
  std::optional<json> Read() {
    beast::flat_buffer b;
    beast::error_code ec;
    ws_.read(b, ec);
    if (ec) return std::nullopt;
    // With exceptions off, bad JSON comes back as a discarded value, so nullopt means only that
    // the read failed, for instance because the server closed.
    return json::parse(beast::buffers_to_string(b.data()), nullptr, false);
  }
  // The next message of `type`, skipping others.
  std::optional<json> Expect(const std::string& type) {
    // Bounded, so a server that keeps sending other messages ends in a failed expectation and not
    // an endless loop.
    for (int i = 0; i < 20; ++i) {
      auto m = Read();
      if (!m) return std::nullopt;
      if ((*m)["t"] == type) return m;
    }
    return std::nullopt;
  }
  // True means that the frame was handed to the socket, not that the server accepted it; tests
  // read a reply to learn that.
  bool Write(const std::string& text) {
    beast::error_code ec;
    ws_.text(true);
    ws_.write(asio::buffer(text), ec);
    return !ec;
  }
  // Reads the challenge and answers with a hello signed by `seed` over `sign_nonce`, or over the
  // challenge's own nonce when that is empty. Returns the challenge's nonce bytes.
  std::string Hello(const std::string& seed, const std::string& name, const std::string& key = "",
                    std::optional<std::string> sign_nonce = std::nullopt) {
    // An empty result tells the caller that the first message was not a proper challenge; no hello
    // has been sent then.
    auto c = Read();
    if (!c || (*c)["t"] != "challenge" || (*c)["d"]["server"] != "quarryvane") return {};
    std::string nonce = *shared::Base64Decode((*c)["d"]["nonce"].template get<std::string>());
    // The signature covers the nonce, so passing another connection's nonce as sign_nonce makes a
    // well-formed hello that must be refused.
    std::string sig = *shared::Sign(seed, shared::AuthMessage(sign_nonce.value_or(nonce)));
    Write(shared::Encode("hello", shared::Hello{.Pub = shared::Base64Encode(*shared::PublicKeyOf(seed)),
                                                .Sig = shared::Base64Encode(sig),
                                                .Name = name,
                                                .NameHash = key,
                                                .App = "test"}));
    return nonce;
  }

 private:
  websocket::stream<Next> ws_;
};

using Plain = Ws<tcp::socket>;

// Each test gets its own server on a free port, with the game data mirror but no releases folder.
// ioc is never run; the clients only make blocking calls on it.
struct ServiceTest : ::testing::Test {
  asio::io_context ioc;
  Running server{Options{.host = "127.0.0.1", .port = 0, .gamedata = QV_GAMEDATA_DIR}};
  Plain Client() { return Plain(ioc); }
};

// Three blocks share one seed: a good sign-in, a hello signed by a different key, and a replayed
// one. As the first block shows that the key is accepted, the later refusals come down to the
// signature.
TEST_F(ServiceTest, SignInAndRefusals) {
  std::string seed = *shared::SecureRandom(32);
  {
    Plain c = Client();
    ASSERT_TRUE(c.Open(server.port()));
    ASSERT_FALSE(c.Hello(seed, "Ann").empty());
    auto w = c.Read();
    ASSERT_TRUE(w);
    EXPECT_EQ((*w)["t"], "welcome");
    // The server has to derive the id from the public key; the client never sends one.
    EXPECT_EQ((*w)["d"]["id"], shared::DeviceID(*shared::PublicKeyOf(seed)));
    EXPECT_EQ((*w)["d"]["squads"], json::array());

    // Not JSON, wrong types in `d`, unknown types: ignored, and the connection stays.
    for (const char* junk : {"not json", R"({"t":"pos","d":"x"})", R"({"t":"squad_join","d":[1]})",
                             R"({"t":"status","d":{"map":true}})", R"({"t":"whatever"})", "[]"}) {
      ASSERT_TRUE(c.Write(junk)) << junk;
    }
    // Creating a squad has a visible answer. As it is the very next message read, the junk above
    // drew no reply and did not close the connection.
    ASSERT_TRUE(c.Write(R"({"t":"squad_create"})"));
    auto squad = c.Read();
    ASSERT_TRUE(squad) << "the connection survives junk";
    EXPECT_EQ((*squad)["t"], "squad");

    // One byte over the cap ends the connection.
    std::string big = R"({"t":"status","d":{"map":")" + std::string(65537, 'a');
    // The prefix and 65537 letters are longer than wanted, so the text is cut to exactly 65537
    // bytes, one over 65536. The cut leaves broken JSON, but broken JSON alone is ignored, as
    // shown above, so a close comes from the length.
    big.resize(65537);
    // The result is not checked, as the server may drop the connection while the frame is still
    // being sent; the failed read below is what counts.
    c.Write(big);
    EXPECT_FALSE(c.Read());
  }
  {
    // A signature by another key than the one named.
    Plain c = Client();
    ASSERT_TRUE(c.Open(server.port()));
    auto ch = c.Read();
    ASSERT_TRUE(ch);
    std::string nonce = *shared::Base64Decode((*ch)["d"]["nonce"].get<std::string>());
    std::string other = *shared::SecureRandom(32);
    // Built by hand because the Hello helper signs with the same seed whose key it names. Here the
    // key belongs to seed and the signature to other, over the right nonce, so only the key
    // mismatch can cause the refusal.
    c.Write(shared::Encode(
        "hello", shared::Hello{.Pub = shared::Base64Encode(*shared::PublicKeyOf(seed)),
                               .Sig = shared::Base64Encode(*shared::Sign(other, shared::AuthMessage(nonce))),
                               .Name = "Mallory"}));
    // The refusal comes in two steps, an error message and then the close, hence two reads.
    auto e = c.Read();
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)["t"], "error");
    EXPECT_FALSE(c.Read()) << "closed after the refusal";
  }
  {
    // A hello captured on one connection, replayed on another: the nonce differs, so it fails.
    Plain first = Client(), second = Client();
    // Both connections are open at once, so the first nonce is still in use on its own connection
    // when the second one presents it.
    ASSERT_TRUE(first.Open(server.port()));
    ASSERT_TRUE(second.Open(server.port()));
    auto ch = first.Read();
    ASSERT_TRUE(ch);
    std::string first_nonce = *shared::Base64Decode((*ch)["d"]["nonce"].get<std::string>());
    // The hello is signed over first_nonce, but the call returns the nonce that the second
    // connection was given, which lets the next line compare the two.
    std::string second_nonce = second.Hello(seed, "Ann", "", first_nonce);
    EXPECT_NE(second_nonce, first_nonce) << "every connection gets a fresh challenge";
    EXPECT_EQ(first_nonce.size(), 32u);
    auto e = second.Read();
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)["t"], "error");
    EXPECT_FALSE(second.Read());
  }
}

// Ann and Bob list all three keys, while Cid lists only himself. That makes one mutual pair, and
// Cid stands for the peer who is named by others but has not named them.
TEST_F(ServiceTest, FriendsAreMatchedAndOnlyConsentingPeersGetPositions) {
  std::string sa = *shared::SecureRandom(32), sb = *shared::SecureRandom(32), sc = *shared::SecureRandom(32);
  std::string ka = shared::ProfileKey("1"), kb = shared::ProfileKey("2"), kc = shared::ProfileKey("3");
  Plain a = Client(), b = Client(), c = Client();
  // The tuples hold pointers to the clients, because the loop has to act on the sockets themselves
  // and not on copies.
  for (auto [ws, seed, name, key] :
       {std::tuple{&a, sa, "Ann", ka}, {&b, sb, "Bob", kb}, {&c, sc, "Cid", kc}}) {
    ASSERT_TRUE(ws->Open(server.port()));
    ws->Hello(seed, name, key);
    // Waiting for the welcome makes sure that all three are signed in before any group is sent.
    ASSERT_TRUE(ws->Expect("welcome"));
  }
  std::vector<std::string> abc = {ka, kb, kc};
  // a and b send the same sorted list and differ only in Self.
  std::sort(abc.begin(), abc.end());
  a.Write(shared::Encode("group", shared::Group{.Self = ka, .Members = abc}));
  b.Write(shared::Encode("group", shared::Group{.Self = kb, .Members = abc}));
  // c's group names only itself: no request for c.
  c.Write(shared::Encode("group", shared::Group{.Self = kc, .Members = {kc}}));
  auto to_a = a.Expect("peer_request");
  auto to_b = b.Expect("peer_request");
  ASSERT_TRUE(to_a && to_b);
  EXPECT_EQ((*to_a)["d"]["name"], "Bob");
  // The ids cross over: the request shown to b carries a's id, and the one shown to a carries b's.
  std::string id_a = (*to_b)["d"]["id"], id_b = (*to_a)["d"]["id"];
  // Both accepts are sent before either peer_on is awaited, so neither wait depends on a message
  // that has not gone out yet.
  a.Write(shared::Encode("peer_accept", shared::PeerRef{id_b}));
  b.Write(shared::Encode("peer_accept", shared::PeerRef{id_a}));
  ASSERT_TRUE(a.Expect("peer_on"));
  ASSERT_TRUE(b.Expect("peer_on"));
  // The three coordinates differ, so a mix-up of axes would show when z is compared below.
  a.Write(
      shared::Encode("pos", shared::Pos{.Map = "woods", .X = 10, .Y = 1, .Z = -20, .TS = 1, .Raid = true}));
  auto f = b.Expect("friend");
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)["d"]["id"], id_a);
  EXPECT_EQ((*f)["d"]["name"], "Ann");
  EXPECT_EQ((*f)["d"]["pos"]["z"], -20.0);

  // c heard nothing of a: the next thing c hears is its own squad.
  c.Write(R"({"t":"squad_create"})");
  // Read and not Expect: Expect would skip a stray friend or peer_request message and so hide the
  // very leak that this looks for.
  auto next = c.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["t"], "squad");
}

// Each row gives a path, its status and a piece of text that the body must contain. An empty piece
// is found in any body, so those rows check the status alone.
TEST_F(ServiceTest, HttpRoutes) {
  struct Case {
    std::string path;
    int status;
    std::string body_has;
  };
  // The two 204 rows hold because nobody has opened a join page on this fresh server and no
  // releases are published. The rows with "..", "%2F" or a capital letter must be stopped by the
  // name checks, and "missing" passes them but has no file.
  std::vector<Case> cases = {
      {"/api/health", 200, "ok"},
      {"/api/pending-invite", 204, ""},
      {"/api/update", 204, ""},
      {"/data/regular/maps", 200, "{"},
      {"/data/tdmaps.json", 200, ""},
      {"/maps/svg/Woods.svg", 200, "<svg"},
      {"/maps/svg/../regular_maps.json", 404, ""},
      {"/maps/svg/..%2Fregular_maps.json", 404, ""},
      {"/data/../regular_maps.json", 404, ""},
      {"/data/regular/../../etc/passwd", 404, ""},
      {"/data/regular/missing", 404, ""},
      {"/data/Regular/maps", 404, ""},
      {"/join/NOPE1234", 404, ""},
      {"/elsewhere", 404, ""},
  };
  for (const Case& c : cases) {
    auto r = netx::Get({.url = server.Url(c.path), .timeout = 10s});
    ASSERT_TRUE(r) << c.path << ": " << r.error().message;
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_NE(r->body.find(c.body_has), std::string::npos) << c.path;
  }
  auto maps = netx::Get({.url = server.Url("/data/regular/maps"), .timeout = 10s});
  ASSERT_TRUE(maps);
  // The route maps to regular_maps.json, and the body must equal that file byte for byte.
  EXPECT_EQ(maps->body, *ReadFile(fs::path(QV_GAMEDATA_DIR) / "regular_maps.json"));
  std::string etag(maps->Header("ETag"));
  ASSERT_FALSE(etag.empty());
  // The tag goes back exactly as received, quotes included. The file has not changed, so the
  // answer is a 304 with no body.
  auto again = netx::Get(
      {.url = server.Url("/data/regular/maps"), .headers = {{"If-None-Match", etag}}, .timeout = 10s});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 304);
  EXPECT_TRUE(again->body.empty());
}

// The answers byte for byte as they leave the server: head, then exactly the announced body, with
// pipelined requests answered in order on one connection.
TEST_F(ServiceTest, AnswersOnTheWire) {
  // Stops before the Connection and Content-Length lines, because those differ by case:
  // "Connection: close" appears only when the client asked for it.
  const std::string health_head =
      "HTTP/1.1 200 OK\r\nServer: qv-server\r\nContent-Type: application/json\r\n"
      "X-Content-Type-Options: nosniff\r\n";
  // A 204 has no body, so neither Content-Type nor Content-Length is expected.
  const std::string no_update =
      "HTTP/1.1 204 No Content\r\nServer: qv-server\r\nX-Content-Type-Options: nosniff\r\n"
      "Connection: close\r\n\r\n";
  struct Case {
    std::string name, request, response;
  };
  // {"ok":true} is 11 bytes long. The HEAD answer announces the same 11 but ends after the blank
  // line, and the pipelined case expects both answers joined with nothing between them.
  const std::vector<Case> cases = {
      {"get", "GET /api/health HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       health_head + "Connection: close\r\nContent-Length: 11\r\n\r\n{\"ok\":true}"},
      {"head", "HEAD /api/health HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       health_head + "Connection: close\r\nContent-Length: 11\r\n\r\n"},
      {"no content", "GET /api/update HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", no_update},
      {"pipelined",
       "GET /api/health HTTP/1.1\r\nHost: a\r\n\r\n"
       "GET /api/update HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       health_head + "Content-Length: 11\r\n\r\n{\"ok\":true}" + no_update},
  };
  for (const Case& c : cases) {
    // A raw socket is used because an HTTP library would hide the order of the headers and any
    // stray bytes between or after the answers.
    tcp::socket socket(ioc);
    socket.connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server.port())));
    const int fd = socket.native_handle();
    // If the server never closes, recv gives up after 8 s with -1, which the check of n below
    // tells apart from an orderly close, where it is 0.
    timeval tv{.tv_sec = 8, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Both pipelined requests leave in one send. MSG_NOSIGNAL turns a write to a closed connection
    // into an error instead of a SIGPIPE that would end the test program.
    ASSERT_EQ(::send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL), ssize_t(c.request.size()));
    std::string got;
    char chunk[4096];
    ssize_t n;
    while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) got.append(chunk, size_t(n));
    EXPECT_EQ(n, 0) << c.name << ": the server closes after the last answer";
    EXPECT_EQ(got, c.response) << c.name;
  }
}

TEST_F(ServiceTest, JoinPageLeadsToThePendingInvite) {
  std::string seed = *shared::SecureRandom(32);
  Plain a = Client();
  ASSERT_TRUE(a.Open(server.port()));
  // The name is markup on purpose: it must come out escaped in the page and unchanged in the JSON.
  a.Hello(seed, "<b>Ann</b>");
  ASSERT_TRUE(a.Expect("welcome"));
  a.Write(R"({"t":"squad_create"})");
  auto squad = a.Expect("squad");
  ASSERT_TRUE(squad);
  std::string code = (*squad)["d"]["code"];
  // The code is asked for with a dash after four characters, as ABCD-1234 for ABCD1234, so the
  // lookup has to normalize it; the link in the page must show it without the dash.
  auto page =
      netx::Get({.url = server.Url("/join/" + code.substr(0, 4) + "-" + code.substr(4)), .timeout = 10s});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("quarryvane://join/" + code), std::string::npos);
  EXPECT_NE(page->body.find("&lt;b&gt;Ann&lt;/b&gt;"), std::string::npos) << "names are escaped";
  EXPECT_EQ(page->body.find("<b>Ann"), std::string::npos);
  auto invite = netx::Get({.url = server.Url("/api/pending-invite"), .timeout = 10s});
  ASSERT_TRUE(invite);
  ASSERT_EQ(invite->status, 200);
  auto j = json::parse(invite->body);
  EXPECT_EQ(j["code"], code);
  // The JSON carries the name as it was given. Escaping belongs to the HTML page alone, and doing
  // it here would show the program a garbled name.
  EXPECT_EQ(j["members"], json::array({"<b>Ann</b>"}));
  auto once = netx::Get({.url = server.Url("/api/pending-invite"), .timeout = 10s});
  ASSERT_TRUE(once);
  EXPECT_EQ(once->status, 204) << "an invite is handed out once";
}

// One server is reached in three ways: a WebSocket over TLS, HTTPS, and plain HTTP, which has to
// fail.
TEST(ServiceTls, SignInAndHttpsWithTheServersCertificate) {
  fs::path dir = TempDir();
  Certificate cert(dir);
  Running server(Options{.host = "127.0.0.1", .port = 0, .tls_cert = cert.cert, .tls_key = cert.key});
  asio::io_context ioc;
  ssl::context ctx(ssl::context::tls_client);
  // The client trusts only the certificate made for this test, and verify_peer makes the handshake
  // fail if the server shows a different one.
  ctx.add_certificate_authority(asio::buffer(cert.pem));
  ctx.set_verify_mode(ssl::verify_peer);
  Ws<ssl::stream<tcp::socket>> c(ioc, ctx);
  ASSERT_TRUE(c.Open(server.port()));
  c.Hello(*shared::SecureRandom(32), "Ann");
  ASSERT_TRUE(c.Expect("welcome"));

  auto health = netx::Get({.url = server.Url("/api/health", "https"), .timeout = 10s, .ca_pem = cert.pem});
  ASSERT_TRUE(health) << health.error().message;
  EXPECT_EQ(health->status, 200);
  // The request is not a TLS handshake, so the exchange breaks off and Get returns an error rather
  // than a status.
  EXPECT_FALSE(netx::Get({.url = server.Url("/api/health"), .timeout = 5s})) << "no plain HTTP on a TLS port";
  fs::remove_all(dir);
}

// A release file far larger than one piece goes out whole, with its length announced up front, over
// plain and TLS connections, and the connection stays usable for the next request.
TEST(ServiceReleases, LargeDownloadsAreSentWhole) {
  fs::path dir = TempDir();
  Certificate cert(dir);
  fs::create_directories(dir / "releases");
  // RandomHex writes two characters per byte, so 3 << 20 bytes give 6,291,456 characters, and
  // "tail" makes 6,291,460. Random content lets a lost, repeated or swapped piece show up in the
  // comparison.
  std::string bytes = RandomHex(3 << 20) + "tail";  // 6 MiB and a few
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before a server can read it.
  std::ofstream(dir / "releases" / "QuarryVane-9.0.0.exe", std::ios::binary) << bytes;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    Options o{.host = "127.0.0.1", .port = 0, .releases = dir / "releases"};
    if (tls) {
      o.tls_cert = cert.cert;
      o.tls_key = cert.key;
    }
    Running server(o);
    const char* scheme = tls ? "https" : "http";
    // The certificate is passed in both rounds but matters only for https.
    auto got = netx::Get(
        {.url = server.Url("/download/QuarryVane-9.0.0.exe", scheme), .timeout = 30s, .ca_pem = cert.pem});
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->Header("Content-Length"), std::to_string(bytes.size()));
    // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not megabytes of
    // text.
    EXPECT_TRUE(got->body == bytes) << got->body.size() << " bytes of " << bytes.size();
  }

  // Requests on one plain connection: the streamed answer ends exactly where it said it would, and a
  // HEAD announces the length without a body.
  Running server(Options{.host = "127.0.0.1", .port = 0, .releases = dir / "releases"});
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server.port())));
  // One buffer serves all three reads: a read may take in bytes past the end of its response, and
  // those belong to the next one.
  beast::flat_buffer buffer;
  struct Step {
    beast::http::verb verb;
    std::string target;
  };
  // The order matters. Body bytes sent after the HEAD answer would spoil the parsing of the GET,
  // and bytes too many or too few in the download would spoil the health answer that follows it.
  for (const Step& step : std::vector<Step>{{beast::http::verb::head, "/download/QuarryVane-9.0.0.exe"},
                                            {beast::http::verb::get, "/download/QuarryVane-9.0.0.exe"},
                                            {beast::http::verb::get, "/api/health"}}) {
    const std::string& target = step.target;
    // 11 stands for HTTP/1.1.
    beast::http::request<beast::http::empty_body> req{step.verb, target, 11};
    req.set(beast::http::field::host, "127.0.0.1");
    req.keep_alive(true);
    beast::http::write(stream, req);
    beast::http::response_parser<beast::http::string_body> res;
    // 64 MiB is far above the 6 MiB file, so the parser's own limit cannot end the read.
    res.body_limit(64 << 20);
    // A HEAD answer announces a length but sends no body. Without skip the parser would wait for
    // bytes that never come.
    res.skip(step.verb == beast::http::verb::head);
    beast::http::read(stream, buffer, res);
    EXPECT_EQ(res.get().result_int(), 200) << target;
    if (step.verb == beast::http::verb::head) {
      EXPECT_EQ(res.get()[beast::http::field::content_length], std::to_string(bytes.size()));
      EXPECT_TRUE(res.get().body().empty());
    } else if (target == "/api/health") {
      EXPECT_EQ(res.get().body(), "{\"ok\":true}");
    } else {
      // The size is enough here, since the content was compared in the loop above.
      EXPECT_EQ(res.get().body().size(), bytes.size());
    }
  }
  fs::remove_all(dir);
}

// Two clients go silent at different stages, one before its first byte and one after the upgrade,
// and the server has to drop both.
TEST(ServiceLimits, ASilentClientIsDropped) {
  Running server(Options{.host = "127.0.0.1", .port = 0});
  asio::io_context ioc;
  // Taken before either connect, so the time measured is never shorter than what the server
  // allowed.
  auto start = std::chrono::steady_clock::now();
  // Connects and never sends a byte.
  tcp::socket raw(ioc);
  raw.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server.port())));
  // Upgrades, reads the challenge, and never says hello.
  Plain quiet(ioc);
  ASSERT_TRUE(quiet.Open(server.port()));
  ASSERT_TRUE(quiet.Read());
  // A close by the peer also makes a socket readable, so poll returns 1 when the server hangs up
  // and 0 if 20 s pass without that.
  pollfd p{.fd = raw.native_handle(), .events = POLLIN};
  ASSERT_EQ(::poll(&p, 1, 20000), 1);
  char byte;
  EXPECT_EQ(::recv(raw.native_handle(), &byte, 1, 0), 0) << "closed by the server";
  EXPECT_FALSE(quiet.Read());
  auto waited = std::chrono::steady_clock::now() - start;
  // Under 9 s the server would be cutting off clients that are merely slow; at 20 s or more it
  // would be holding on to silent ones for too long.
  EXPECT_GE(waited, 9s);
  EXPECT_LT(waited, 20s);
}

// Open descriptors of this process: the server runs in it, so its sockets are counted here.
size_t OpenFds() {
  // The iterator holds a descriptor of its own while it counts. It is included in each call, so
  // two counts can still be compared.
  return static_cast<size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

TEST(ServiceLimits, AConnectStormLeavesItServing) {
  Running server(Options{.host = "127.0.0.1", .port = 0});
  // Taken once the server is up, so its listening socket and the descriptors of its io_context are
  // part of the baseline.
  const size_t before = OpenFds();
  const sockaddr_in to{.sin_family = AF_INET,
                       .sin_port = htons(static_cast<uint16_t>(server.port())),
                       .sin_addr = {htonl(INADDR_LOOPBACK)}};
  // About 1,000 connects a second for 10 s, in three manners: closed at once, reset, and closed
  // after half a request. Pacing is best effort; only what the server is left in is asserted.
  const char partial[] = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgr";
  // Counts across all rounds and picks the manner: remainder 0 closes at once, 1 resets, 2 sends
  // half a request first. Ten is not a multiple of three, so round 0 starts with 0 and round 1
  // with 1.
  int made = 0;
  auto tick = std::chrono::steady_clock::now();
  // 1000 rounds of 10 connects, one round every 10 ms, make 10,000 connects in about 10 s.
  for (int round = 0; round < 1000; ++round) {
    for (int i = 0; i < 10; ++i, ++made) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      // A refused connect is tolerated under this load; the descriptor is closed either way, so
      // the client side leaves nothing behind.
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
        if (made % 3 == 1) {
          // Lingering for zero seconds makes close() send a reset instead of an orderly end.
          linger hard{.l_onoff = 1, .l_linger = 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        } else if (made % 3 == 2) {
          (void)::send(fd, partial, sizeof partial - 1, MSG_NOSIGNAL);
        }
      }
      ::close(fd);
    }
    // The target moves by a fixed step from the previous target and not from the present time, so
    // after a slow round the next ones catch up.
    tick += 10ms;
    std::this_thread::sleep_until(tick);
  }

  // Every one of those connections is let go: the descriptors return to where they were.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (OpenFds() > before && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  // The server lets go of connections on its own thread some time after the clients close, which
  // is why the loop above polls for up to 20 s before this check.
  EXPECT_LE(OpenFds(), before) << "connections left open after the storm";

  // And it still serves: two devices sign in, become friends and relay a position.
  asio::io_context ioc;
  std::string sa = *shared::SecureRandom(32), sb = *shared::SecureRandom(32);
  std::string ka = shared::ProfileKey("1"), kb = shared::ProfileKey("2");
  // min and max put the two keys in sorted order, as the sort does for three in the friends test.
  std::vector<std::string> both = {std::min(ka, kb), std::max(ka, kb)};
  Plain a(ioc), b(ioc);
  for (auto [ws, seed, key] : {std::tuple{&a, sa, ka}, {&b, sb, kb}}) {
    ASSERT_TRUE(ws->Open(server.port()));
    ws->Hello(seed, "Dev", key);
    ASSERT_TRUE(ws->Expect("welcome"));
    // a sends its group before b has even connected, so the match can only be made when b's group
    // arrives.
    ws->Write(shared::Encode("group", shared::Group{.Self = key, .Members = both}));
  }
  auto to_a = a.Expect("peer_request"), to_b = b.Expect("peer_request");
  ASSERT_TRUE(to_a && to_b);
  // Each request carries the id of the other device, which is the one to accept.
  a.Write(shared::Encode("peer_accept", shared::PeerRef{(*to_a)["d"]["id"]}));
  b.Write(shared::Encode("peer_accept", shared::PeerRef{(*to_b)["d"]["id"]}));
  // The position is sent only after a has been told that sharing is on.
  ASSERT_TRUE(a.Expect("peer_on"));
  a.Write(shared::Encode("pos", shared::Pos{.Map = "woods", .X = 3, .TS = 1, .Raid = true}));
  auto f = b.Expect("friend");
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)["d"]["pos"]["x"], 3.0);
}

// Covers the parser first and then the address rules in Make, which hold even when the command
// line itself is well formed.
TEST(ServiceOptions, CommandLine) {
  // Puts the program name in front, since the parser gets a full argv whose first entry is not an
  // option.
  auto parse = [](std::vector<const char*> args) {
    args.insert(args.begin(), "qv-server");
    return ParseCommandLine(static_cast<int>(args.size()), args.data());
  };
  // Mixes both spellings, "--tls-cert c.pem" and "--tls-key=k.pem".
  auto ok =
      parse({"--listen", "127.0.0.1:8443", "--tls-cert", "c.pem", "--tls-key=k.pem", "--gamedata", "g"});
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->options.host, "127.0.0.1");
  EXPECT_EQ(ok->options.port, 8443);
  EXPECT_EQ(ok->options.tls_key, "k.pem");
  EXPECT_TRUE(parse({"--help"})->help);
  // The brackets keep the colons of an IPv6 address apart from the one before the port, and are
  // gone from the parsed host.
  EXPECT_EQ(parse({"--listen", "[::1]:80"})->options.host, "::1");
  // In order: no arguments, an option without its value, an address without a port, a port above
  // 65535, an empty host, a certificate without its key, and an unknown option.
  for (auto bad : std::vector<std::vector<const char*>>{{},
                                                        {"--listen"},
                                                        {"--listen", "127.0.0.1"},
                                                        {"--listen", "127.0.0.1:99999"},
                                                        {"--listen", ":80"},
                                                        {"--listen", "127.0.0.1:1", "--tls-cert", "c"},
                                                        {"--listen", "127.0.0.1:1", "--bogus", "x"}}) {
    EXPECT_FALSE(parse(bad));
  }
  // Plain HTTP only on loopback; any address with a certificate.
  EXPECT_FALSE(Service::Make({.host = "0.0.0.0", .port = 0}));
  // Fails because a name is not an IP address; no lookup takes place, so the test needs no
  // network.
  EXPECT_FALSE(Service::Make({.host = "example.com", .port = 0}));
  EXPECT_TRUE(Service::Make({.host = "localhost", .port = 0}));
}

// Runs the executable with its output on a pipe.
// The qv-server program itself.
struct Process : qv::testing::Child {
  explicit Process(std::vector<std::string> args) : Child(QV_SERVER_BIN, std::move(args)) {}
};

// Runs the real executable to check what the in-process tests cannot: exit codes, the printed
// address and the signal handling.
TEST(ServerProgram, HelpListenRefusalAndSignals) {
  EXPECT_EQ(Process({"--help"}).Wait(10s), 0);
  EXPECT_NE(Process({"--listen", "0.0.0.0:0"}).Wait(10s), 0) << "plain HTTP refused off loopback";
  // A signal ends the process, so each one gets a fresh start.
  for (int sig : {SIGTERM, SIGINT}) {
    Process p({"--listen", "127.0.0.1:0"});
    // The program announces the address once it is bound. Reading that line therefore waits until
    // the server can be reached and also yields the port chosen for 0.
    std::string line = p.Line();
    ASSERT_TRUE(line.starts_with("listening on 127.0.0.1:")) << line;
    int port = std::stoi(line.substr(line.rfind(':') + 1));
    auto health =
        netx::Get({.url = "http://127.0.0.1:" + std::to_string(port) + "/api/health", .timeout = 10s});
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    ::kill(p.pid, sig);
    // An exit code of 0 shows that the signal was handled and Run returned; the default action
    // would have killed the process.
    EXPECT_EQ(p.Wait(2s), 0) << "ends within 2 s of signal " << sig;
  }
}

}  // namespace
}  // namespace qv::qvs
