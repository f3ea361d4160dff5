// From a screenshot landing in the game's folder to the "me" message on the page's event stream,
// through the real program, beside raw inotify on the same folder in the same run. One stream
// connection; 200 files written as the game does (create, write, close), ~20 ms apart so the run
// spans the watcher's 3-second scan; with an empty folder and with 10,000 PNG files already there
// when the program starts. The program is $QV_PROGRAM, else src/app/quarryvane of this build.
//
// me_*: from the file's close to the arrival of its "me" message (matched by its x).
// raw_*: from the file's creation to raw inotify's first word of it (the floor).
// slow_alone: files whose "me" took over 10 ms though raw inotify saw them within 1 ms: the
// program's own stalls, not the machine's.
// scan_ms: one listing of the folder as the watcher's scan makes it; no notification is served
// while the watcher's task lists.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/random.h"
#include "shots_probe.h"
#include "watcher/screen_watcher.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;
using nlohmann::json;

double PercentileUs(std::vector<Steady::duration> v, double q) {
  std::ranges::sort(v);
  auto d = v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
  return std::chrono::duration<double, std::micro>(d).count();
}

fs::path ProgramPath() {
  if (const char* p = std::getenv("QV_PROGRAM"); p && *p) return p;
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path() / "src/app/quarryvane";
}

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string HttpGetBody(int port, const std::string& target) {
  int fd = Connect(port);
  if (fd < 0) return "";
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string all;
  char b[65536];
  for (ssize_t n; (n = ::recv(fd, b, sizeof b, 0)) > 0;) all.append(b, n);
  ::close(fd);
  auto end = all.find("\r\n\r\n");
  return end == std::string::npos ? "" : all.substr(end + 4);
}

// The real program on its own data folder, fake game folder and screenshot folder.
class Program {
 public:
  Program(const fs::path& home, const fs::path& screens) : home_(home) {
    fs::create_directories(home / "game" / "Logs");
    json s = {{"port", 46300 + ::getpid() % 500},
              {"gameFolder", (home / "game").string()},
              {"screensFolder", screens.string()},
              {"tidyScreens", false},
              {"wizardDone", true}};
    std::ofstream(home / "settings.json") << s.dump();
    out_ = home / "stdout.txt";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (home / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::string program = ProgramPath().string();
    std::vector<std::string> env_store = {"QUARRYVANE_HOME=" + home.string(), "HOME=" + home.string(),
                                          "PATH=/usr/bin:/bin"};
    std::vector<char*> env;
    for (auto& e : env_store) env.push_back(e.data());
    env.push_back(nullptr);
    char* argv[] = {program.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv, env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Program() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

  // Waits for the page address on stdout and takes the port and key from it.
  bool WaitServing() {
    for (int i = 0; pid_ > 0 && i < 300; ++i) {
      std::string out = qv::ReadFile(out_).value_or("");
      auto at = out.find("http://127.0.0.1:");
      auto k = out.find("/?k=", at);
      auto amp = out.find('&', k);
      if (at != std::string::npos && k != std::string::npos && amp != std::string::npos) {
        port_ = std::stoi(out.substr(at + 17, k - at - 17));
        key_ = out.substr(k + 4, amp - k - 4);
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  bool WaitWatching() {
    for (int i = 0; i < 200; ++i) {
      std::string body = HttpGetBody(port_, "/api/state?k=" + key_);
      auto v = json::parse(body, nullptr, false);
      if (!v.is_discarded() && v["setup"]["shotsWatching"] == true) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  int port() const { return port_; }
  const std::string& key() const { return key_; }

 private:
  fs::path home_, out_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string key_;
};

// One event-stream connection read on its own thread: when each "me" message arrived, by its x.
class MeStream {
 public:
  MeStream(int port, const std::string& key) : fd_(Connect(port)) {
    std::string req = "GET /events?k=" + key + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (fd_ >= 0) ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
    thread_ = std::thread([this] { Run(); });
  }
  ~MeStream() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  std::optional<Steady::time_point> WaitFor(double x, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return arrived_.contains(x); })) return std::nullopt;
    return arrived_[x];
  }

 private:
  void Run() {
    std::string buf;
    char b[65536];
    for (ssize_t n; fd_ >= 0 && (n = ::recv(fd_, b, sizeof b, 0)) > 0;) {
      auto now = Steady::now();
      buf.append(b, n);
      // Each frame is written as one chunk, so chunk framing never splits a message.
      for (size_t at; (at = buf.find("data: ")) != std::string::npos;) {
        auto end = buf.find("\n\n", at);
        if (end == std::string::npos) break;
        std::string_view msg(buf.data() + at + 6, end - at - 6);
        if (msg.starts_with(R"({"t":"me")")) {
          auto j = json::parse(msg, nullptr, false);
          if (!j.is_discarded()) {
            std::lock_guard lock(mu_);
            arrived_.try_emplace(j["d"]["x"].get<double>(), now);
            cv_.notify_all();
          }
        }
        buf.erase(0, end + 2);
      }
    }
  }

  int fd_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<double, Steady::time_point> arrived_;
};

struct Figures {
  double me_p50 = 0, me_p99 = 0;
};
Figures empty_folder;  // the Arg(0) run's figures, for the ratios of the full-folder run

void BM_ShotToEvent(benchmark::State& state) {
  const int present = static_cast<int>(state.range(0));
  constexpr int kFiles = 200;
  fs::path home = fs::temp_directory_path() / ("qv-bench-e2e-" + qv::RandomHex(6));
  fs::path screens = home / "screens";
  fs::create_directories(screens);
  for (int i = 0; i < present; ++i) {
    std::ofstream(screens / fmt::format("2024-04-30[10-00]_{}.5, 1, 2_0, 0, 0, 1_0.00 ({}).png", i, i % 10))
        << "\x89PNG";
  }
  std::vector<double> scans;
  for (int i = 0; i < 3; ++i) {
    auto t = Steady::now();
    benchmark::DoNotOptimize(qv::watcher::listPNG(screens));
    scans.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t).count());
  }
  std::ranges::sort(scans);
  state.counters["scan_ms"] = scans[1];
  // Small enough that the file is closed long before the program can answer its creation.
  const std::string picture = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(2048, 'p');

  std::vector<Steady::duration> me_lat, raw_lat;
  int slow_alone = 0;
  for (auto _ : state) {
    Program program(home, screens);
    if (!program.WaitServing() || !program.WaitWatching()) {
      state.SkipWithError("program did not start watching");
      break;
    }
    MeStream stream(program.port(), program.key());
    qv::bench::InotifyProbe probe(screens);
    std::this_thread::sleep_for(1s);  // let start-up work (game data, first pushes) settle
    auto next = Steady::now();
    for (int i = 0; i < kFiles; ++i) {
      double x = i + 0.5;
      std::string name =
          fmt::format("2024-05-01[12-30]_{}, 2, -3.25_0, 0.7071, 0, 0.7071_12.34 ({}).png", x, i);
      std::this_thread::sleep_until(next);
      auto t_open = Steady::now();
      int fd = ::open((screens / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      [[maybe_unused]] ssize_t w = ::write(fd, picture.data(), picture.size());
      ::close(fd);
      auto t_close = Steady::now();
      next = t_open + 20ms;
      auto me = stream.WaitFor(x, 5s);
      if (!me) {
        state.SkipWithError(fmt::format("no \"me\" for file {}", i).c_str());
        break;
      }
      me_lat.push_back(*me - t_close);
      if (auto raw = probe.WaitFor(name, 5s)) {
        raw_lat.push_back(*raw - t_open);
        if (me_lat.back() > 10ms && raw_lat.back() < 1ms) ++slow_alone;
      }
    }
  }
  if (me_lat.size() == kFiles && !raw_lat.empty()) {
    auto& c = state.counters;
    c["me_p50_us"] = PercentileUs(me_lat, 0.50);
    c["me_p99_us"] = PercentileUs(me_lat, 0.99);
    c["me_max_us"] = PercentileUs(me_lat, 1.0);
    c["raw_p50_us"] = PercentileUs(raw_lat, 0.50);
    c["raw_p99_us"] = PercentileUs(raw_lat, 0.99);
    c["slow_alone"] = slow_alone;
    c["p50_vs_raw"] = c["me_p50_us"] / c["raw_p50_us"];
    c["p99_vs_raw"] = c["me_p99_us"] / c["raw_p99_us"];
    if (present == 0) {
      empty_folder = {c["me_p50_us"], c["me_p99_us"]};
    } else if (empty_folder.me_p50 > 0) {
      c["p50_vs_empty"] = c["me_p50_us"] / empty_folder.me_p50;
      c["p99_vs_empty"] = c["me_p99_us"] / empty_folder.me_p99;
    }
  }
  std::error_code ec;
  fs::remove_all(home, ec);
}
BENCHMARK(BM_ShotToEvent)->Arg(0)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
