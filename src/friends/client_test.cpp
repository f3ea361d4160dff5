#include "friends/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
  void Disconnected(const std::optional<Error>& e) override { Add("disconnected " + (e ? e->message : "")); }
  void PeerRequest(const shared::Peer& p) override { Add("request " + p.Name); }
  void PeerOn(const shared::Peer& p) override { Add("on " + p.Name); }
  void PeerOff(const std::string& id) override { Add("off " + id); }
  void Friend(const shared::Friend& f) override { Add("friend " + f.Name + " " + f.Map); }
  void Squad(const shared::SquadInfo& s) override { Add("squad " + std::to_string(s.Members.size())); }
  void ServerError(const shared::Error& e) override { Add("error " + e.Msg); }

  // The first event starting with `prefix` within `limit`, or "".
  std::string WaitFor(const std::string& prefix, std::chrono::milliseconds limit = 15s) {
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
  ~Server() {
    service_->Stop();
    thread_.join();
  }
  std::string port_;

 private:
  std::unique_ptr<qvs::Service> service_;
  std::thread thread_;
};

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
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(a.Online());
}

TEST(FriendsClient, StopsInTimeWhenTheServerNeverSpeaks) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{.sin_family = AF_INET};
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::listen(fd, 4);  // accepted by the kernel, never answered
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  Recorder r;
  Client c;
  c.ID = NewIdentity();
  c.URLs = {"http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port))};
  c.handler = &r;
  c.Start();
  std::this_thread::sleep_for(300ms);
  auto start = std::chrono::steady_clock::now();
  c.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  ::close(fd);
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
    if (c.url.find("#pin=000") != std::string::npos) {
      EXPECT_NE(got.find("server certificate does not match the pinned one"), std::string::npos) << got;
    }
    client.Stop();
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qv::friends
