// Game-data load against simdjson merely parsing the same bytes, and the load's peak memory.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "data/load.h"

namespace {

namespace fs = std::filesystem;

const fs::path kBench = fs::path(QV_GAMEDATA_DIR) / "bench";

fs::path FileFor(std::string_view name) {
  if (name == "tdmaps.json") return fs::path(QV_GAMEDATA_DIR) / "tdmaps.json";
  std::string file(name);
  std::ranges::replace(file, '/', '_');
  return kBench / (file + ".json");
}

// Reads like the fetcher's cache: straight into a string with room for the parser's padding.
std::string ReadPadded(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  auto size = static_cast<size_t>(in.tellg());
  std::string out;
  out.reserve(size + simdjson::SIMDJSON_PADDING);
  out.resize(size);
  in.seekg(0);
  in.read(out.data(), static_cast<std::streamsize>(size));
  return out;
}

qv::Result<qv::data::Fetched> FromDisk(std::string_view name) {
  return qv::data::Fetched{ReadPadded(FileFor(name)), "cache"};
}

const char* kNames[] = {"regular/maps",    "regular/maps_en",    "regular/tasks", "regular/tasks_en",
                        "regular/traders", "regular/traders_en", "tdmaps.json"};

size_t TotalBytes() {
  size_t total = 0;
  for (const char* n : kNames) total += fs::file_size(FileFor(n));
  return total;
}

void BM_Load(benchmark::State& state) {
  for (auto _ : state) {
    auto db = qv::data::Load(FromDisk, "regular");
    if (!db) state.SkipWithError(db.error().message.c_str());
    benchmark::DoNotOptimize(db);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalBytes()));
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);

// The floor: read the same files and let simdjson parse each one fully (DOM), doing nothing else.
void BM_SimdjsonParseOnly(benchmark::State& state) {
  simdjson::dom::parser parser;
  for (auto _ : state) {
    for (const char* n : kNames) {
      std::string bytes = ReadPadded(FileFor(n));
      auto doc = parser.parse(bytes.data(), bytes.size(), false);
      if (doc.error()) state.SkipWithError(simdjson::error_message(doc.error()));
      benchmark::DoNotOptimize(doc);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalBytes()));
}
BENCHMARK(BM_SimdjsonParseOnly)->Unit(benchmark::kMillisecond);

long StatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stol(line.substr(std::strlen(key) + 1));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  // Peak memory of one load in a fresh process, before the benchmarks touch anything.
  long before = StatusKb("VmHWM:");
  {
    auto db = qv::data::Load(FromDisk, "regular");
    if (!db) {
      std::fprintf(stderr, "load: %s\n", db.error().message.c_str());
      return 1;
    }
  }
  long after = StatusKb("VmHWM:");
  double files_mb = static_cast<double>(TotalBytes()) / 1e6;
  std::printf("load peak RSS: %.1f MB before, %.1f MB after, growth %.1f MB for %.1f MB of files (%.2fx)\n",
              before / 1e3, after / 1e3, (after - before) / 1e3, files_mb, (after - before) / 1e3 / files_mb);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
