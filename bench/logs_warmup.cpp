// Warm-up of one big application log: the first pass of a log watcher reads the whole file and parses
// it. The file is $QV_BENCH_LOGS/<session>/... (made when missing, 50 MB); bench/logs_warmup.sh runs
// this beside grep over the same file.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "logs_common.h"
#include "watcher/log_watcher.h"

namespace {

std::filesystem::path LogsFolder() {
  const char* env = std::getenv("QV_BENCH_LOGS");
  return env != nullptr ? std::filesystem::path(env)
                        : std::filesystem::temp_directory_path() / "qv-bench-logs";
}

void BM_WarmUp(benchmark::State& state) {
  const auto logs = LogsFolder();
  const auto file =
      logs / "log_2024.05.01_9-00-00_0.14.9.1" / "2024.05.01_9-00-00_0.14.9.1 application_000.log";
  std::error_code ec;
  if (auto size = std::filesystem::file_size(file, ec); ec || size < 50'000'000) qv::bench::WriteApplicationLog(file, 50'000'000);
  int64_t events = 0;
  for (auto _ : state) {
    qv::watcher::LogWatcher watcher(std::chrono::milliseconds(0));
    watcher.OnEvent = [&](const qv::watcher::Event&) { ++events; };
    watcher.Start(logs);
    watcher.Poll();
    watcher.Stop();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(std::filesystem::file_size(file)));
  state.counters["events"] = double(events) / double(state.iterations());
}
BENCHMARK(BM_WarmUp)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
