// Map ranking over the full-size game data, beside merely walking every objective's zones and
// spots once (the least any ranking must do) in the same run.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "data/load.h"
#include "quests/status.h"

namespace {

namespace fs = std::filesystem;

const fs::path kBench = fs::path(QV_GAMEDATA_DIR) / "bench";

// The loader's fetch callback, served from local files: "tdmaps.json" sits directly in the data
// folder, while other names map into bench.
qv::Result<qv::data::Fetched> FromDisk(std::string_view name) {
  fs::path path = name == "tdmaps.json" ? fs::path(QV_GAMEDATA_DIR) / "tdmaps.json" : [&] {
    std::string file(name);
    // Slashes are flattened to match the flat folder: "a/b" is read from bench/a_b.json.
    std::ranges::replace(file, '/', '_');
    return kBench / (file + ".json");
  }();
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return qv::data::Fetched{bytes.str(), "cache"};
}

// Loads on the first call and keeps the database for the whole process. Callers take it before
// their timed loop, so loading never counts.
const qv::data::DB& Full() {
  static std::shared_ptr<const qv::data::DB> db = [] {
    auto loaded = qv::data::Load(FromDisk, "regular");
    if (!loaded) {
      std::fprintf(stderr, "load: %s\n", loaded.error().message.c_str());
      std::abort();
    }
    return *loaded;
  }();
  return *db;
}

// A player part-way through: a third of the quests in some state, a few objectives ticked.
qv::quests::States Player() {
  // The fixed seed gives both benchmarks that use these states the same player.
  std::mt19937 rng(3);
  const char* statuses[] = {"accepted", "completed", "failed"};
  qv::quests::States states;
  for (const auto& [id, t] : Full().Tasks) {
    // Nonzero remainders skip the task, so about one in three is kept.
    if (rng() % 3) continue;
    auto& s = states[id];
    s.Status = statuses[rng() % 3];
    // A task without objectives draws no number here; otherwise the first objective is ticked
    // about half the time.
    if (!t.Objectives.empty() && rng() % 2) s.Done[t.Objectives[0].ID] = true;
  }
  return states;
}

void BM_RankMaps(benchmark::State& state) {
  const auto& db = Full();
  auto states = Player();
  for (auto _ : state) benchmark::DoNotOptimize(qv::quests::RankMaps(db, states));
  state.counters["tasks"] = static_cast<double>(db.Tasks.size());
}
BENCHMARK(BM_RankMaps)->Unit(benchmark::kMicrosecond);

void BM_WalkObjectivesOnly(benchmark::State& state) {
  const auto& db = Full();
  for (auto _ : state) {
    size_t places = 0;
    for (const auto& [id, t] : db.Tasks) {
      // Adds up list sizes only, without reading the zones or spots themselves.
      for (const auto& o : t.Objectives) places += o.Zones.size() + o.Spots.size();
    }
    benchmark::DoNotOptimize(places);
  }
}
BENCHMARK(BM_WalkObjectivesOnly)->Unit(benchmark::kMicrosecond);

void BM_MarkersCustoms(benchmark::State& state) {
  const auto& db = Full();
  auto states = Player();
  // Times the markers of a single map, with the same player as the ranking.
  for (auto _ : state) benchmark::DoNotOptimize(qv::quests::Markers(db, states, "customs", false));
}
BENCHMARK(BM_MarkersCustoms)->Unit(benchmark::kMicrosecond);

}  // namespace
