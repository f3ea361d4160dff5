/*
 * Runs a real game data load against a small HTTP server on the loopback address and reads the
 * progress messages the page would get. The server sends one file in ten pieces, with a pause that
 * decides whether the download counts as slow. A subscriber's queue collects the messages during
 * the reload and is read afterwards. A slow load must give growing numbers and a closing message,
 * a quick one nothing at all.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "base/random.h"
#include "config/settings.h"
#include "core/test_peer.h"

namespace qv::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Serves the regular maps file with a body of `size` bytes that comes in ten pieces `pause` apart,
// as a slow link would; every other file is missing.
class DripServer {
 public:
  DripServer(size_t size, std::chrono::milliseconds pause) : size_(size), pause_(pause) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    // The port stays zero, so the system picks a free one; getsockname below reads it back for
    // Url.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, when the socket is already listening and the fields that Serve reads are set.
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~DripServer() {
    // The stop request ends a body being sent, and the shutdown wakes a thread blocked in accept4.
    // The socket is closed only after the join, so the thread never uses a closed descriptor.
    thread_.request_stop();
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  void Serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // This is also the way out when the destructor shuts the socket down.
      if (c < 0) return;
      char buf[4096];
      auto n = ::recv(c, buf, sizeof buf, 0);
      // A failed or empty read becomes an empty view and gets the 404. The space after "maps"
      // keeps longer paths from matching.
      if (!std::string_view(buf, n > 0 ? size_t(n) : 0).starts_with("GET /regular/maps ")) {
        std::string missing = "HTTP/1.1 404 X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        ::send(c, missing.data(), missing.size(), MSG_NOSIGNAL);
        ::close(c);
        continue;
      }
      // Spaces between two brackets are an empty JSON array of exactly size_ bytes, so size_ must
      // be at least 2.
      std::string body = "[" + std::string(size_ - 2, ' ') + "]";
      std::string head =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size_) + "\r\nConnection: close\r\n\r\n";
      ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
      // Adding 1 rounds up so that ten pieces are enough: 200,000 bytes go as nine pieces of
      // 20,001 and a last one of 19,991.
      size_t piece = size_ / 10 + 1;
      for (size_t at = 0; at < body.size() && !stop.stop_requested(); at += piece) {
        ::send(c, body.data() + at, std::min(piece, body.size() - at), MSG_NOSIGNAL);
        std::this_thread::sleep_for(pause_);
      }
      ::close(c);
    }
  }
  size_t size_;
  std::chrono::milliseconds pause_;
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

TEST(CoreDownloadProgress, SlowDownloadsReportHowFarTheyAreQuickOnesStaySilent) {
  struct Case {
    const char* name;
    std::chrono::milliseconds pause;
    bool reported;
  };
  // Ten pauses of 150 ms take 1.5 s, well past the 500 ms for which the core stays quiet. Without
  // pauses the download should end inside that time, and then no closing message is sent either.
  const Case cases[] = {{"slow link", 150ms, true}, {"quick link", 0ms, false}};
  constexpr size_t kSize = 200'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = fs::temp_directory_path() / ("qv-core-dl-" + RandomHex(6));
    auto cfg = config::Store::Open(dir).first;
    DripServer slow(kSize, c.pause);
    Timing t;
    t.fetcher_setup = [&](data::FetcherConfig& fc) {
      fc.data_url = slow.Url();
      fc.projections_url = "http://127.0.0.1:9/maps.json";
      fc.server = "";
    };
    auto core = Core::New("1.0.3", dir, cfg.get(), nullptr, nullptr, t);
    auto [q, unsubscribe] = core->Subscribe();
    CoreTestPeer::Reload(*core);
    std::vector<nlohmann::json> reports;
    // The queue is read once without waiting, so the reports must already be in it when Reload
    // returns.
    while (auto m = q->TryPop()) {
      auto j = nlohmann::json::parse(**m);
      if (j["t"] == "progress") reports.push_back(j["d"]);
    }
    unsubscribe();
    if (!c.reported) {
      EXPECT_TRUE(reports.empty()) << reports.size();
    } else {
      // The first and last reports are checked separately below, so there must be two different
      // ones.
      ASSERT_GE(reports.size(), 2u);
      // The first reports name the file's part and how far it is.
      const auto& first = reports.front();
      EXPECT_EQ(first["what"], "Downloading game data: maps");
      EXPECT_EQ(first["total"], kSize);
      EXPECT_LT(first["done"].get<uint64_t>(), kSize);
      // The load's end closes the row.
      EXPECT_EQ(reports.back(),
                nlohmann::json({{"what", "Downloading game data"}, {"done", 1}, {"total", 1}}));
      // Stops before the last entry: the closing report has done = 1 and total = 1 and would break
      // both checks.
      for (size_t i = 1; i + 1 < reports.size(); ++i) {
        EXPECT_GT(reports[i]["done"], reports[i - 1]["done"]) << i;
        EXPECT_EQ(reports[i]["total"], kSize) << i;
      }
    }
    // The core goes before the folder it works in, and before the server and store it was given.
    core.reset();
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace qv::core
