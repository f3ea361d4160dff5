// Staging a 100 MB self-update file from a loopback qv-server, against curl of the same file into
// the same folder plus sha256sum of it, measured in the same run. Also reports the peak resident
// memory the staging added above the process's idle level (goal: at most 8 MB).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/random.h"
#include "base/sha256.h"
#include "shared/auth.h"
#include "shared/manifest.h"
#include "updater/stage.h"

// The spawned server gets this process's environment through it.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace qv;

// Reads one number from a status line such as "VmRSS:   20480 kB": atol starts after the field
// name, skips the blanks and stops at the unit, giving 20480. A field that is absent gives 0.
long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::atol(line.c_str() + std::strlen(field));
  }
  return 0;
}

struct Setup {
  fs::path root, releases, data;
  shared::Manifest m;
  std::string pub, url;
  pid_t server = -1;

  Setup() {
    root = fs::temp_directory_path() / ("qv-bench-update-" + RandomHex(4));
    releases = root / "releases";
    data = root / "data";
    fs::create_directories(releases);
    std::string chunk(1 << 20, '\0');
    Sha256 hash;
    {
      std::ofstream out(releases / "QuarryVane-9.9.9.exe", std::ios::binary);
      for (int i = 0; i < 100; ++i) {
        // 2^19 random bytes written as hex make 2^20 characters, so 100 chunks come to the
        // 104857600 bytes set as m.Size.
        chunk = RandomHex(1 << 19);
        out.write(chunk.data(), std::streamsize(chunk.size()));
        hash.Update(chunk);
      }
    }
    // The manifest is signed with this seed and Stage is given the matching public key, so both
    // must come from the same seed.
    std::string seed = *shared::SecureRandom(32);
    pub = *shared::PublicKeyOf(seed);
    m.Version = "9.9.9";
    m.File = "QuarryVane-9.9.9.exe";
    m.Size = int64_t(100) << 20;
    m.App = m.File;
    m.AppSize = m.Size;
    m.AppSHA256 = hash.HexDigest();
    m.SHA256 = m.AppSHA256;
    (void)shared::SignManifest(seed, m);
    std::ofstream(releases / "manifest.json") << shared::ManifestText(m, 2);

    std::vector<std::string> args = {QV_SERVER_BIN, "--listen", "127.0.0.1:0", "--releases",
                                     releases.string()};
    // argv points into the strings of args, so args must stay unchanged until the spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    (void)!::pipe(fds);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    ::posix_spawn(&server, QV_SERVER_BIN, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    std::string line;
    char ch;
    while (::read(fds[0], &ch, 1) == 1 && ch != '\n') line.push_back(ch);
    ::close(fds[0]);
    // Drops the first 13 characters of the line the server printed and keeps the rest as the
    // address. The min turns a shorter line into an empty address where substr would otherwise
    // throw.
    url = "http://" + line.substr(std::min<size_t>(line.size(), 13));
  }
  ~Setup() {
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    fs::remove_all(root);
  }
};

// Built on the first call and shared by both benchmarks; the server is stopped when the process
// exits.
Setup& S() {
  static Setup s;
  return s;
}

double Seconds(auto&& f) {
  auto t = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

double CurlAndSum() {
  fs::path out = S().data / "update" / "curl.bin";
  fs::create_directories(out.parent_path());
  // S() has already run above, so building the 100 MB file never falls inside the timed part.
  std::string cmd = "curl -s -o " + out.string() + " " + S().url + "/download/" + S().m.App +
                    " && sha256sum " + out.string() + " > /dev/null";
  double t = Seconds([&] { (void)!std::system(cmd.c_str()); });
  fs::remove(out);
  return t;
}

void BM_CurlPlusSha256sum(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(CurlAndSum());
}
BENCHMARK(BM_CurlPlusSha256sum)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Stage(benchmark::State& state) {
  Setup& s = S();
  // Forget the set-up's peak, so the high-water mark below is the staging's own.
  std::ofstream("/proc/self/clear_refs") << "5";
  // Must be read after S() and before the first pass, or the set-up or the staging would count as
  // idle memory.
  long idle_kb = StatusKb("VmRSS:");
  double curl = 0, stage = 0;
  for (auto _ : state) {
    curl += CurlAndSum();
    // Each pass starts without the file staged by the one before.
    fs::remove(s.data / "update" / s.m.App);
    double t = Seconds([&] {
      auto r = updater::Stage(s.url, s.data, s.m, "1.0.0", {}, s.pub);
      if (!r) state.SkipWithError(r.error().message.c_str());
    });
    stage += t;
    state.SetIterationTime(t);
  }
  // Both sums cover the same passes: 1.2 s of staging against 1.5 s of curl gives 0.8, and below 1
  // means staging was faster.
  state.counters["ratio_vs_curl_sha256sum"] = stage / curl;
  // The curl and sha256sum children have their own memory and do not count here. An idle 20480 kB
  // and a peak of 24576 kB give 4.
  state.counters["peak_rss_above_idle_mb"] = double(StatusKb("VmHWM:") - idle_kb) / 1024.0;
}
BENCHMARK(BM_Stage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
