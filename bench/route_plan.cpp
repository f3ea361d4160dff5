// Route planning against the best possible walk, found by trying every order, in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "route/route.h"

namespace {

using qv::route::Point;

struct Case {
  Point start;
  std::vector<Point> points;
  std::optional<Point> end;
};

// Spots spread like objectives on a big map (about a kilometre across), ending at an extract.
Case Random(std::mt19937& rng, size_t n) {
  std::uniform_real_distribution<double> coord(-500, 500);
  Case c;
  c.start = Point{.ID = "you", .X = coord(rng), .Z = coord(rng)};
  for (size_t i = 0; i < n; ++i)
    c.points.push_back(Point{.ID = std::to_string(i), .X = coord(rng), .Z = coord(rng)});
  c.end = Point{.ID = "extract", .X = coord(rng), .Z = coord(rng)};
  return c;
}

// The shortest walk over every order of the points.
double Optimum(const Case& c) {
  std::vector<size_t> order(c.points.size());
  std::iota(order.begin(), order.end(), 0);
  double best = qv::route::Length(c.start, c.points, order, c.end);
  while (std::next_permutation(order.begin(), order.end())) {
    best = std::min(best, qv::route::Length(c.start, c.points, order, c.end));
  }
  return best;
}

void BM_Plan(benchmark::State& state) {
  std::mt19937 rng(42);
  std::vector<Case> cases;
  for (int i = 0; i < 16; ++i) cases.push_back(Random(rng, static_cast<size_t>(state.range(0))));
  size_t i = 0;
  for (auto _ : state) {
    const Case& c = cases[i++ % cases.size()];
    benchmark::DoNotOptimize(qv::route::Plan(c.start, c.points, c.end));
  }
}
BENCHMARK(BM_Plan)->Arg(9)->Arg(30)->Arg(100)->Arg(qv::route::kMaxStops)->Unit(benchmark::kMillisecond);

void BM_BruteForce9(benchmark::State& state) {
  std::mt19937 rng(42);
  Case c = Random(rng, 9);
  for (auto _ : state) benchmark::DoNotOptimize(Optimum(c));
}
BENCHMARK(BM_BruteForce9)->Unit(benchmark::kMillisecond);

// How much longer than the best walk the plan is over 100 random 9-stop cases.
void BM_PlanVsOptimum9(benchmark::State& state) {
  std::mt19937 rng(7);
  std::vector<Case> cases;
  for (int i = 0; i < 100; ++i) cases.push_back(Random(rng, 9));
  double worst = 0, sum = 0;
  int optimal = 0;
  for (auto _ : state) {
    worst = sum = 0;
    optimal = 0;
    for (const Case& c : cases) {
      double best = Optimum(c);
      double excess = qv::route::Plan(c.start, c.points, c.end).Length / best - 1;
      worst = std::max(worst, excess);
      sum += excess;
      optimal += excess < 1e-12;
    }
  }
  state.counters["worst_excess_pct"] = worst * 100;
  state.counters["mean_excess_pct"] = sum / static_cast<double>(cases.size()) * 100;
  state.counters["optimal_of_100"] = optimal;
}
BENCHMARK(BM_PlanVsOptimum9)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
