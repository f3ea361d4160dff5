// The quest-history read over 200 MB of logs in 40 sessions, beside grep counting the quest
// notifications in the same files, in the same run. The logs are made once under
// $QV_BENCH_HISTORY (default: a folder in the temporary directory).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include <fmt/format.h>

#include "logs_common.h"
#include "quests/history.h"

namespace {

namespace fs = std::filesystem;

constexpr int kSessions = 40;
constexpr uint64_t kHalfSession = 2'500'000;  // bytes per log file: 40 x 2 x 2.5 MB = 200 MB

fs::path Folder() {
  const char* env = std::getenv("QV_BENCH_HISTORY");
  return env != nullptr ? fs::path(env) : fs::temp_directory_path() / "qv-bench-history" / "Logs";
}

// Notification blocks as the push log has them: mostly group and chat traffic, some quest changes.
void WritePushLog(const fs::path& path, uint64_t bytes, int session) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string chunk;
  uint64_t written = 0;
  int64_t ms = 9 * 3600 * 1000;
  for (int n = 0; written < bytes; ++n) {
    ms += 1500;
    chunk += qv::bench::ClockStamp(ms) + "|0.14.9.1.30473|Info|push-notifications|Got notification | ";
    if (n % 40 == 0) {
      chunk += fmt::format(
          "ChatMessageReceived\n{{\n  \"type\": \"new_message\",\n  \"eventId\": \"{:024x}\",\n"
          "  \"message\": {{\n    \"_id\": \"{:024x}\",\n    \"type\": {},\n"
          "    \"templateId\": \"{:024x} description\",\n    \"hasRewards\": true\n  }}\n}}\n",
          n, n + 1, 10 + (n / 40) % 3, (session * 7919 + n) % 500);
    } else {
      chunk += fmt::format(
          "GroupMatchRaidReady\n{{\n  \"type\": \"groupMatchRaidReady\",\n  \"extendedProfile\": {{\n"
          "    \"aid\": {},\n    \"Info\": {{\n      \"Nickname\": \"Player{}\",\n      \"Side\": \"Bear\",\n"
          "      \"Level\": {}\n    }}\n  }}\n}}\n",
          1000000 + n, n, n % 70);
    }
    if (chunk.size() > (1 << 20)) {
      out << chunk;
      written += chunk.size();
      chunk.clear();
    }
  }
  out << chunk;
}

const fs::path& Logs() {
  static fs::path logs = [] {
    fs::path f = Folder();
    for (int s = 0; s < kSessions; ++s) {
      std::string name = fmt::format("log_2024.05.{:02}_{}-00-00_0.14.9.1", 1 + s / 4, (s % 4) * 5 + 1);
      fs::path app = f / name / (name.substr(4) + " application_000.log");
      fs::path push = f / name / (name.substr(4) + " push-notifications_000.log");
      std::error_code ec;
      if (fs::file_size(app, ec) < kHalfSession || ec) qv::bench::WriteApplicationLog(app, kHalfSession);
      if (fs::file_size(push, ec) < kHalfSession || ec) WritePushLog(push, kHalfSession, s);
    }
    return f;
  }();
  return logs;
}

uint64_t TotalBytes() {
  uint64_t total = 0;
  for (auto& e : fs::recursive_directory_iterator(Logs())) {
    if (e.is_regular_file()) total += e.file_size();
  }
  return total;
}

void BM_ReadHistory(benchmark::State& state) {
  const auto& logs = Logs();
  size_t quests = 0;
  for (auto _ : state) quests = qv::quests::ReadHistory(logs).size();
  state.counters["quest_events"] = static_cast<double>(quests);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalBytes()));
}
BENCHMARK(BM_ReadHistory)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: grep only counts the lines that open a quest notification.
void BM_GrepQuestLines(benchmark::State& state) {
  std::string command = "LC_ALL=C grep -r -c -F 'ChatMessageReceived' '" + Logs().string() + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("grep failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalBytes()));
}
BENCHMARK(BM_GrepQuestLines)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
