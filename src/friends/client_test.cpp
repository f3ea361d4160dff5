/*
 * Exercises address parsing and the client's connection over loopback sockets. Each client reports
 * from its own thread into a Recorder, where the test thread waits for an event by its prefix. The
 * peer is the service on a background thread, a listening socket that stays silent, or
 * BurstServer, which writes WebSocket frames by hand to control how they arrive. Recorders are
 * declared before the clients, so they outlive the clients that hold a raw pointer to them.
 */
#include "friends/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/files.h"
#include "base/random.h"
#include "netx/test_cert.h"
#include "service.h"
#include "shared/auth.h"
#include "shared/namehash.h"

namespace qv::friends {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(ParseTarget, Forms) {
  const std::string pin = std::string(64, 'a');
  struct Case {
    std::string in, url, error;
    bool tls, pinned;
  };
  std::vector<Case> cases = {
      {"https://qv.example.org/", "wss://qv.example.org/ws", "", true, false},
      {" https://qv.example.org:8443#pin=" + pin, "wss://qv.example.org:8443/ws", "", true, true},
      {"http://localhost:8080//", "ws://localhost:8080/ws", "", false, false},
      {"http://127.0.0.1:8080#pin=" + pin, "ws://127.0.0.1:8080/ws", "", false, false},
      {"http://qv.example.org", "", "server address must be https", false, false},
      {"https://qv.example.org#pin=" + pin.substr(1), "", "bad certificate pin", false, false},
  };
  for (const Case& c : cases) {
    auto t = parseTarget(c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(t) << c.in;
      EXPECT_EQ(t.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(t) << c.in << ": " << t.error().message;
    EXPECT_EQ(t->url, c.url);
    EXPECT_EQ(t->tls, c.tls);
    EXPECT_EQ(t->pin.has_value(), c.pinned) << c.in;
  }
}

// Records the client's events for the test to wait on.
class Recorder : public Handler {
 public:
  void Connected(const std::string& id, const std::vector<shared::SquadInfo>&) override {
    Add("connected " + id);
  }
  // An ending without an error is recorded as "disconnected " with nothing after the space, so one
  // prefix matches both kinds of ending.
  void Disconnected(const std::optional<Error>& e) override { Add("disconnected " + (e ? e->message : "")); }
  void PeerRequest(const shared::Peer& p) override { Add("request " + p.Name); }
  void PeerOn(const shared::Peer& p) override { Add("on " + p.Name); }
  void PeerOff(const std::string& id) override { Add("off " + id); }
  void Friend(const shared::Friend& f) override { Add("friend " + f.Name + " " + f.Map); }
  void Squad(const shared::SquadInfo& s) override { Add("squad " + std::to_string(s.Members.size())); }
  void ServerError(const shared::Error& e) override { Add("error " + e.Msg); }

  // The first event starting with `prefix` within `limit`, or "".
  std::string WaitFor(const std::string& prefix, std::chrono::milliseconds limit = 15s) {
    // Events stay in the list after a match, so asking again for the same prefix returns the same
    // first event. Matching at the start keeps "connected" from finding "disconnected". A limit of
    // zero still checks once what is already recorded.
    std::unique_lock lock(mu_);
    std::string found;
    cv_.wait_for(lock, limit, [&] {
      for (auto& e : events_) {
        if (e.starts_with(prefix)) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

class Server {
 public:
  explicit Server(qvs::Options o) {
    service_ = std::move(*qvs::Service::Make(o));
    std::string a = service_->Address();
    port_ = a.substr(a.rfind(':') + 1);
    thread_ = std::thread([this] { service_->Run(false); });
  }
  // The join returns only once Run has returned, so Stop must come first.
  ~Server() {
    service_->Stop();
    thread_.join();
  }
  std::string port_;

 private:
  std::unique_ptr<qvs::Service> service_;
  std::thread thread_;
};

// Builds in memory the layout LoadIdentity returns, a 32-byte seed followed by its public key, so
// no "device.key" is involved and each call gives a separate device.
Identity NewIdentity() {
  std::string seed = *shared::SecureRandom(32);
  std::string pub = *shared::PublicKeyOf(seed);
  return Identity{.Pub = pub, .Priv = seed + pub};
}

TEST(FriendsClient, SignsInResendsTheGroupAndRelaysFriends) {
  Server server({.host = "127.0.0.1"});
  Recorder ra, rb;
  Client a, b;
  std::string ka = shared::ProfileKey("1"), kb = shared::ProfileKey("2");
  for (auto [c, r, name, key] : {std::tuple{&a, &ra, "Ann", ka}, {&b, &rb, "Bob", kb}}) {
    c->ID = NewIdentity();
    c->URLs = {"http://127.0.0.1:" + server.port_};
    c->handler = r;
    c->App = "test";
    c->SetProfile(name, "#112233", key);
    // Before the first welcome nothing can be sent; the group is kept and sent after it.
    c->SetGroup({std::min(ka, kb), std::max(ka, kb)});
    c->Start();
  }
  EXPECT_EQ(ra.WaitFor("connected"), "connected " + shared::DeviceID(a.ID.Pub));
  EXPECT_EQ(a.DeviceID(), shared::DeviceID(a.ID.Pub));
  ASSERT_EQ(ra.WaitFor("request"), "request Bob");
  ASSERT_EQ(rb.WaitFor("request"), "request Ann");
  a.Accept(shared::DeviceID(b.ID.Pub), true);
  b.Accept(shared::DeviceID(a.ID.Pub), true);
  // Waiting here orders the test: a sends its status and position only after b has been told that
  // Ann is on.
  ASSERT_EQ(rb.WaitFor("on"), "on Ann");
  a.SendStatus("woods", true);
  a.SendPos({.Map = "woods", .X = 1, .TS = NowMillis(), .Raid = true});
  EXPECT_EQ(rb.WaitFor("friend"), "friend Ann woods");

  // A new colour signs in again; the same values do not.
  a.SetProfile("Ann", "#112233", ka);
  a.SetProfile("Ann", "#445566", ka);
  EXPECT_EQ(rb.WaitFor("off"), "off " + shared::DeviceID(a.ID.Pub));

  auto start = std::chrono::steady_clock::now();
  a.Stop();
  b.Stop();
  // Each Stop may wait up to 2 seconds, so two in a row still fit in 5.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(a.Online());
}

TEST(FriendsClient, StopsInTimeWhenTheServerNeverSpeaks) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{.sin_family = AF_INET};
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::listen(fd, 4);  // accepted by the kernel, never answered
  // The bind left the port at zero, so the kernel picked a free one; getsockname writes it into
  // addr for the URL below.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  Recorder r;
  Client c;
  c.ID = NewIdentity();
  c.URLs = {"http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port))};
  c.handler = &r;
  c.Start();
  // Gives the client time to connect, so that Stop meets a handshake still waiting for its answer.
  std::this_thread::sleep_for(300ms);
  auto start = std::chrono::steady_clock::now();
  c.Stop();
  // The 2 second cap of Stop, with half a second to spare for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  ::close(fd);
}

// A bare WebSocket server for one client, so a test decides how the bytes reach it: it greets, reads
// the hello and answers with the welcome and two more messages in one segment, as a busy server's
// messages arrive together; then it only reads. `Connections` counts the clients that came.
class BurstServer {
 public:
  BurstServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{.sin_family = AF_INET};
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = std::to_string(ntohs(addr.sin_port));
    thread_ = std::thread([this] { Serve(); });
  }
  ~BurstServer() {
    {
      // Serve clears client_ under this lock before it closes the socket, so the shutdown can't
      // hit a descriptor number that was already released. The flag covers a client accepted but
      // not yet stored: Serve sees it and closes that client instead of talking to it.
      std::lock_guard lock(mu_);
      stopping_ = true;
      if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
    }
    ::shutdown(fd_, SHUT_RDWR);  // ends the accept
    thread_.join();
    ::close(fd_);
  }
  int Connections() const { return connections_; }
  std::string port_;

 private:
  static std::string Frame(std::string_view text) {
    // 0x81 marks a final text frame. The length byte follows with its top bit clear, because a
    // server's frames are not masked: "hello" becomes 81 05 and the five letters.
    std::string f = "\x81";
    f.push_back(static_cast<char>(text.size()));  // every message here is shorter than 126 bytes
    return f.append(text);
  }
  static bool ReadExactly(int fd, char* out, size_t n) {
    while (n > 0) {
      ssize_t got = ::read(fd, out, n);
      if (got <= 0) return false;
      out += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  // One client frame (always masked); false when the connection ends or the client closes it.
  static bool ReadFrame(int fd) {
    unsigned char head[2];
    if (!ReadExactly(fd, reinterpret_cast<char*>(head), 2)) return false;
    // The top bit only says that the frame is masked. Up to 125 the value is the length itself;
    // 126 announces two more length bytes and 127 eight, highest byte first, so 01 00 gives 256.
    uint64_t len = head[1] & 0x7f;
    if (len >= 126) {
      unsigned char ext[8];
      size_t n = len == 126 ? 2 : 8;
      if (!ReadExactly(fd, reinterpret_cast<char*>(ext), n)) return false;
      len = 0;
      for (size_t i = 0; i < n; ++i) len = len << 8 | ext[i];
    }
    // The four extra bytes are the masking key in front of the payload. The payload is left
    // masked, since only the opcode is looked at.
    std::string rest(len + 4, '\0');
    if (!ReadExactly(fd, rest.data(), rest.size())) return false;
    if ((head[0] & 0x0f) == 0x8) {
      [[maybe_unused]] ssize_t w = ::write(fd, "\x88\x00", 2);  // answer the close
      return false;
    }
    return true;
  }
  void Serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      ++connections_;
      {
        std::lock_guard lock(mu_);
        if (stopping_) {
          ::close(c);
          return;
        }
        client_ = c;
      }
      Talk(c);
      {
        std::lock_guard lock(mu_);
        client_ = -1;
      }
      ::close(c);
    }
  }
  void Talk(int c) {
    // Read one byte at a time so that nothing after the blank line is taken from the socket; what
    // follows belongs to ReadFrame.
    std::string request;
    char ch;
    while (!request.ends_with("\r\n\r\n") && ::read(c, &ch, 1) == 1) request.push_back(ch);
    const std::string marker = "Sec-WebSocket-Key: ";
    size_t at = request.find(marker);
    if (at == std::string::npos) return;
    at += marker.size();
    // The WebSocket handshake wants the SHA-1 of the client's key joined with this fixed text, in
    // Base64, as Sec-WebSocket-Accept; a client refuses the upgrade when it differs.
    std::string key =
        request.substr(at, request.find("\r\n", at) - at) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[20];
    unsigned int digest_len = 0;
    EVP_Digest(key.data(), key.size(), digest, &digest_len, EVP_sha1(), nullptr);
    std::string out =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        shared::Base64Encode(std::string_view(reinterpret_cast<char*>(digest), digest_len)) + "\r\n\r\n" +
        Frame(R"({"t":"challenge","d":{"nonce":"AAAA","server":"quarryvane"}})");
    if (::write(c, out.data(), out.size()) != static_cast<ssize_t>(out.size()) || !ReadFrame(c)) return;
    std::string burst = Frame(R"({"t":"welcome","d":{"id":"me","squads":[]}})") +
                        Frame(R"({"t":"peer_on","d":{"id":"p1","name":"Ann"}})") +
                        Frame(R"({"t":"peer_on","d":{"id":"p2","name":"Bob"}})");
    if (::write(c, burst.data(), burst.size()) != static_cast<ssize_t>(burst.size())) return;
    while (ReadFrame(c)) {
    }
  }

  int fd_;
  std::mutex mu_;
  int client_ = -1;        // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// The write limit is the writer's alone: a quiet connection outlives it however the first writes
// and the arriving messages happened to interleave.
TEST(FriendsClient, AQuietConnectionOutlivesTheWriteLimit) {
  BurstServer server;
  Recorder r;
  Client c;
  c.ID = NewIdentity();
  c.URLs = {"http://127.0.0.1:" + server.port_};
  c.handler = &r;
  c.write_limit = 200ms;
  c.Start();
  ASSERT_EQ(r.WaitFor("connected"), "connected me");
  ASSERT_EQ(r.WaitFor("on Bob"), "on Bob");
  c.SendPos({.Map = "woods", .X = 1, .TS = NowMillis(), .Raid = true});
  // One second is five times the write limit, so a timer left running by an earlier write would
  // have ended the connection by now.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(r.WaitFor("disconnected", 0ms), "");
  EXPECT_TRUE(c.Online());
  // Online alone would also hold after a drop and a quick return; a single accept rules that out.
  EXPECT_EQ(server.Connections(), 1);
  c.Stop();
}

using Certificate = qv::testing::CertificateFiles;

TEST(FriendsClient, PinnedTls) {
  const char* tmp = std::getenv("QV_TEST_TMP");
  fs::path dir = fs::path(tmp ? tmp : "/tmp") / ("qv-client-" + RandomHex(6));
  fs::create_directories(dir);
  // Issued for another host: without a pin the usual checks refuse it, with the right pin it is fine.
  Certificate cert(dir, "DNS:elsewhere.example");
  Server server({.host = "127.0.0.1", .tls_cert = cert.cert, .tls_key = cert.key});
  struct Case {
    std::string url, want;
  };
  std::string base = "https://127.0.0.1:" + server.port_;
  // The right pin is enough although the certificate names another host; a wrong pin and a missing
  // one must both end in a disconnect.
  for (const Case& c : std::vector<Case>{
           {base + "#pin=" + cert.der_digest, "connected"},
           {base + "#pin=" + std::string(64, '0'), "disconnected " + base.substr(0, 0)},
           {base, "disconnected"},
       }) {
    Recorder r;
    Client client;
    client.ID = NewIdentity();
    client.URLs = {c.url};
    client.handler = &r;
    client.Start();
    std::string got = r.WaitFor(c.want.substr(0, c.want.find(' ')));
    EXPECT_TRUE(got.starts_with(c.want)) << c.url << " -> " << got;
    // A wrong pin has to be reported as a mismatch, not just as some failed connection.
    if (c.url.find("#pin=000") != std::string::npos) {
      EXPECT_NE(got.find("server certificate does not match the pinned one"), std::string::npos) << got;
    }
    client.Stop();
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qv::friends
