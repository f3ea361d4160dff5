// Reading a position from a screenshot name.
#include <benchmark/benchmark.h>

#include "position/position.h"

namespace {

// Times Parse on one fixed name, built once before the loop; p is reused by each iteration, so
// only the call is measured.
void BM_ParseShotName(benchmark::State& state) {
  const std::string name = "2024-05-01[12-30]_123.45, 2.5, -321.75_0.01, 0.7071, -0.02, 0.7071_12.34 (1).png";
  qv::position::ShotPosition p;
  for (auto _ : state) {
    benchmark::DoNotOptimize(qv::position::Parse(name, p));
  }
}
BENCHMARK(BM_ParseShotName);

}  // namespace

BENCHMARK_MAIN();
