// The heat map answer for one map: x and z of every position of its 50 newest raids.
// Goal: at most 5 ms with 50 raids of 300 points each in the file.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "base/random.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace {

namespace fs = std::filesystem;
using qv::store::Point;
using qv::store::Store;

class HeatFile {
 public:
  // `raids` raids of `points` points on customs, and as many again on another map, interleaved.
  // Filled through a plain connection in one transaction: the store commits each point alone.
  HeatFile(int raids, int points) {
    dir_ = fs::temp_directory_path() / ("qv-bench-heat-" + qv::RandomHex(6));
    fs::create_directories(dir_);
    fs::path file = dir_ / "quarryvane.db";
    store_ = std::move(*Store::Open(file));
    auto db = std::move(*qv::store::sql::Db::Open(file));
    db.Exec("BEGIN");
    int64_t t = 1'700'000'000'000;
    for (int r = 0; r < 2 * raids; ++r) {
      auto raid = std::move(
          *qv::store::sql::Stmt::Prepare(db, "INSERT INTO raids(map, started) VALUES(?1, ?2) RETURNING id"));
      raid.Bind(1, std::string_view(r % 2 ? "woods" : "customs")).Bind(2, t).Step();
      int64_t id = raid.Int(0);
      for (int p = 0; p < points; ++p) {
        auto st = std::move(*qv::store::sql::Stmt::Prepare(
            db, "INSERT INTO positions VALUES(?1, ?2, ?3, 1, ?4, 0, 0, '1F', 'shot.png')"));
        st.Bind(1, id).Bind(2, t + p * 1000).Bind(3, p * 0.5).Bind(4, -p * 0.25).Run();
      }
      t += 3'600'000;
    }
    db.Exec("COMMIT");
  }
  ~HeatFile() {
    store_->Close();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Store& store() { return *store_; }

 private:
  fs::path dir_;
  std::unique_ptr<Store> store_;
};

void BM_Heat(benchmark::State& state) {
  HeatFile file(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  size_t n = 0;
  for (auto _ : state) {
    auto heat = file.store().Heat("customs", 50);
    if (!heat) state.SkipWithError(heat.error().message.c_str());
    n = heat->size();
    benchmark::DoNotOptimize(heat);
  }
  state.counters["points"] = static_cast<double>(n);
}
// 50 raids (the goal's case) and 200 (a full history after pruning, of which 50 are read).
BENCHMARK(BM_Heat)->Args({50, 300})->Args({200, 300})->Unit(benchmark::kMillisecond);

}  // namespace
