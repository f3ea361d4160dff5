// A poll that finds nothing new: what following the game's logs costs every second while the game is
// idle. Goal: at most 20 us per followed file.
#include <benchmark/benchmark.h>

#include <random>

#include "logs_common.h"
#include "watcher/log_watcher.h"

namespace {

namespace fs = std::filesystem;

// A "Logs" folder with `older` finished sessions and a current one with an application log and a
// push-notification log of a few MB each.
fs::path MakeLogs(int older) {
  fs::path logs = fs::temp_directory_path() /
                  ("qv-bench-poll-" + std::to_string(older) + "-" + std::to_string(std::random_device{}()));
  for (int i = 0; i <= older; ++i) {
    std::string name = "log_2024.05." + std::to_string(10 + i) + "_9-00-00_0.14.9.1";
    fs::path session = logs / name;
    fs::create_directories(session);
    qv::bench::WriteApplicationLog(session / (name.substr(4) + " application_000.log"),
                                   i == older ? 4 << 20 : 4096);
    qv::bench::WriteApplicationLog(session / (name.substr(4) + " push-notifications_000.log"), 4096);
    std::ofstream(session / "traces.log") << "not followed\n";
  }
  // The folders were made when the game started, not a moment ago.
  const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& entry : fs::directory_iterator(logs)) fs::last_write_time(entry.path(), hour_ago);
  fs::last_write_time(logs, hour_ago);
  return logs;
}

void BM_PollNothingNew(benchmark::State& state) {
  const fs::path logs = MakeLogs(int(state.range(0)));
  qv::watcher::LogWatcher watcher(std::chrono::milliseconds(0));
  int64_t events = 0;
  watcher.OnEvent = [&](const qv::watcher::Event&) { ++events; };
  watcher.Start(logs);
  watcher.Poll();  // warm-up
  events = 0;
  for (auto _ : state) watcher.Poll();
  watcher.Stop();
  const size_t files = qv::watcher::SessionLogs(qv::watcher::LogWatcher::NewestSession(logs)).size();
  state.counters["files"] = double(files);
  state.counters["per_file"] = benchmark::Counter(double(state.iterations()) * double(files),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  if (events != 0) state.SkipWithError("a poll with nothing new delivered events");
  fs::remove_all(logs);
}
// Older sessions stay in the folder and are listed on every poll.
BENCHMARK(BM_PollNothingNew)->Arg(0)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace
