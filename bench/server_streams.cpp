// Open event streams on the local web server: what 10 and 1,000 open pages add in resident memory
// and threads over none, and how long one "state" takes from its publication to the last byte at
// the last page. Goals: 1,000 pages add at most 10 MB; the state reaches all of them within 50 ms;
// an open page adds no thread. Pages are raw loopback sockets in this process, read through one
// epoll set, so the numbers include the pages' own side (conservative for memory and time).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/random.h"
#include "config/settings.h"
#include "core/core.h"
#include "server/server.h"

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

long RssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

size_t Threads() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

int OpenPage(int port, const std::string& key) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  std::string req = "GET /events?k=" + key + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  // Up to the end of the first message.
  std::string got;
  char b[65536];
  while (got.find("\n\n") == std::string::npos) {
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) return -1;
    got.append(b, static_cast<size_t>(n));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

void BM_StateToOpenPages(benchmark::State& state) {
  const int pages = static_cast<int>(state.range(0));
  fs::path dir = fs::temp_directory_path() / ("qv-bench-streams-" + qv::RandomHex(6));
  auto cfg = qv::config::Store::Open(dir).first;
  const std::string key = cfg->Get().key;
  auto core = qv::core::Core::New("1.0.3", dir, cfg.get(), nullptr, nullptr);
  static const qv::EmbeddedFile kNone[] = {{"", ""}};
  qv::server::ServerOptions options;
  options.ping_period = std::chrono::hours(1);
  qv::server::Server srv(core.get(), qv::server::FileSet::Embedded(kNone),
                         qv::server::FileSet::Embedded(kNone), options);
  auto port = srv.Listen(49300 + static_cast<int>(::getpid() % 500) * 20);
  if (!port) {
    state.SkipWithError("no port");
    return;
  }
  std::thread serving([&] { (void)srv.Serve(); });
  // Warm up: the first stream makes what is made once (the view, the pool's threads).
  int first = OpenPage(*port, key);
  const long rss0 = RssKb();
  const size_t threads0 = Threads();

  std::vector<int> fds;
  for (int i = 0; i < pages; ++i) {
    int fd = OpenPage(*port, key);
    if (fd < 0) {
      state.SkipWithError("a page did not open");
      break;
    }
    fds.push_back(fd);
  }
  const long rss1 = RssKb();
  const size_t threads1 = Threads();

  int ep = ::epoll_create1(0);
  for (size_t i = 0; i < fds.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
  }
  auto view = nlohmann::ordered_json::parse(*core->ViewJson());
  std::vector<std::string> tails(fds.size());
  std::vector<char> done(fds.size());
  char buf[65536];
  double worst_ms = 0;
  for (auto _ : state) {
    std::fill(done.begin(), done.end(), 0);
    size_t left = fds.size();
    auto t0 = Steady::now();
    core->Publish("state", &view);
    epoll_event evs[256];
    while (left > 0) {
      int n = ::epoll_wait(ep, evs, 256, 2000);
      if (n <= 0) break;
      for (int i = 0; i < n; ++i) {
        size_t k = evs[i].data.u64;
        ssize_t got;
        while ((got = ::recv(fds[k], buf, sizeof buf, 0)) > 0) {
          // Each message is one chunk ending in the frame's empty line; the JSON holds no line break.
          tails[k].append(buf, static_cast<size_t>(got));
          if (tails[k].find("\n\n\r\n") != std::string::npos && !done[k]) {
            done[k] = 1;
            --left;
          }
          if (tails[k].size() > 8) tails[k].erase(0, tails[k].size() - 8);
        }
      }
    }
    if (left > 0) {
      state.SkipWithError("a page missed the state");
      break;
    }
    double ms = std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
    worst_ms = std::max(worst_ms, ms);
    state.SetIterationTime(ms / 1000);
  }
  state.counters["pages"] = pages;
  state.counters["state_bytes"] = static_cast<double>(core->ViewJson()->size());
  state.counters["rss_added_MB"] = static_cast<double>(rss1 - rss0) / 1024.0;
  state.counters["threads_added"] = static_cast<double>(threads1) - static_cast<double>(threads0);
  state.counters["threads_total"] = static_cast<double>(threads1);
  state.counters["worst_ms"] = worst_ms;

  ::close(ep);
  for (int fd : fds) ::close(fd);
  ::close(first);
  srv.Shutdown();
  serving.join();
  fs::remove_all(dir);
}
BENCHMARK(BM_StateToOpenPages)
    ->Arg(10)
    ->Arg(1000)
    ->Iterations(30)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
