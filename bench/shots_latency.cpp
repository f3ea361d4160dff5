// From a screenshot landing in the folder to the watcher's hook, beside raw inotify in the same run
// (both see every file). 200 files, one at a time, each written as the game does: create, write,
// close, 20 ms apart so the run spans a scan of the folder. With an empty folder and with 10,000
// PNG files already there.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>

#include "base/random.h"
#include "shots_probe.h"
#include "watcher/screen_watcher.h"

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

double PercentileUs(std::vector<Steady::duration> v, double q) {
  std::ranges::sort(v);
  auto d = v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
  return std::chrono::duration<double, std::micro>(d).count();
}

void BM_ShotLatency(benchmark::State& state) {
  const int present = static_cast<int>(state.range(0));
  constexpr int kFiles = 200;
  fs::path dir = fs::temp_directory_path() / ("qv-bench-shots-" + qv::RandomHex(6));
  fs::create_directories(dir);
  for (int i = 0; i < present; ++i) std::ofstream(dir / ("old " + std::to_string(i) + ".png")) << "x";
  const std::string picture(256 * 1024, 'p');

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Steady::time_point> hooked;
  qv::watcher::ScreenWatcher watcher;  // the real 3-second scan runs alongside
  watcher.SetOnShot([&](const std::string& name) {
    auto now = Steady::now();
    std::lock_guard lock(mu);
    hooked.emplace(name, now);
    cv.notify_all();
  });
  std::vector<Steady::duration> hook_lat, raw_lat;
  for (auto _ : state) {
    qv::bench::InotifyProbe probe(dir);
    auto t_start = Steady::now();
    if (!watcher.Start(dir)) state.SkipWithError("no notifications");
    state.counters["start_ms"] = std::chrono::duration<double, std::milli>(Steady::now() - t_start).count();
    for (int i = 0; i < kFiles; ++i) {
      std::string name = "2026-12-15[03-00]_" + std::to_string(i) + ".5, 1.2, -3.4_0, 0, 0, 1_0.0 (0).png";
      auto t0 = Steady::now();
      std::ofstream(dir / name, std::ios::binary) << picture;
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, 5s, [&] { return hooked.contains(name); })) {
        state.SkipWithError("hook not called");
        break;
      }
      hook_lat.push_back(hooked[name] - t0);
      lock.unlock();
      if (auto raw = probe.WaitFor(name, 5s)) raw_lat.push_back(*raw - t0);
      std::this_thread::sleep_for(20ms);
    }
    watcher.Stop();
  }
  if (!hook_lat.empty() && !raw_lat.empty()) {
    state.counters["hook_p50_us"] = PercentileUs(hook_lat, 0.50);
    state.counters["hook_p99_us"] = PercentileUs(hook_lat, 0.99);
    state.counters["raw_p50_us"] = PercentileUs(raw_lat, 0.50);
    state.counters["raw_p99_us"] = PercentileUs(raw_lat, 0.99);
    state.counters["p50_ratio"] = state.counters["hook_p50_us"] / state.counters["raw_p50_us"];
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_ShotLatency)->Arg(0)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
