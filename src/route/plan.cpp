#include <algorithm>
#include <cmath>

#include "route/route.h"

namespace qv::route {
namespace {

constexpr int kMaxPasses = 200;
constexpr double kTolerance = 1e-9;

// Every distance the planner needs, computed once. The sums below add the same values in the
// same order as `Length` would on a copy of the order, so the plan is exactly the one that
// copying and measuring every candidate would give, only without the copies.
class Distances {
 public:
  Distances(const Point& start, std::span<const Point> points, const std::optional<Point>& end)
      : n_(points.size()), has_end_(end.has_value()), from_start_(n_), to_end_(n_), between_(n_ * n_) {
    for (size_t j = 0; j < n_; ++j) {
      from_start_[j] = Distance(start, points[j]);
      if (end) to_end_[j] = Distance(points[j], *end);
      for (size_t k = 0; k < n_; ++k) between_[j * n_ + k] = Distance(points[j], points[k]);
    }
  }

  double FromStart(size_t j) const { return from_start_[j]; }
  double ToEnd(size_t j) const { return has_end_ ? to_end_[j] : 0; }
  double Between(size_t j, size_t k) const { return between_[j * n_ + k]; }
  bool HasEnd() const { return has_end_; }

 private:
  size_t n_;
  bool has_end_;
  std::vector<double> from_start_, to_end_, between_;
};

}  // namespace

double Distance(const Point& a, const Point& b) { return std::hypot(a.X - b.X, a.Z - b.Z); }

double Length(const Point& start, std::span<const Point> points, std::span<const size_t> order,
              const std::optional<Point>& end) {
  double sum = 0;
  const Point* at = &start;
  for (size_t i : order) {
    sum += Distance(*at, points[i]);
    at = &points[i];
  }
  if (end) sum += Distance(*at, *end);
  return sum;
}

Planned Plan(const Point& start, std::span<const Point> points, const std::optional<Point>& end) {
  const size_t n = points.size();
  if (n == 0) return {{}, Length(start, points, {}, end)};
  Distances d(start, points, end);

  std::vector<size_t> order;
  order.reserve(n);
  std::vector<bool> visited(n, false);
  for (size_t step = 0; step < n; ++step) {
    size_t best = n;
    double best_d = 0;
    for (size_t j = 0; j < n; ++j) {
      if (visited[j]) continue;
      double dj = order.empty() ? d.FromStart(j) : d.Between(order.back(), j);
      if (best == n || dj < best_d) {
        best = j;
        best_d = dj;
      }
    }
    visited[best] = true;
    order.push_back(best);
  }

  // prefix[m]: the running sum after the first m legs of the current order.
  std::vector<double> prefix(n + 1, 0);
  auto refill = [&](size_t from) {
    for (size_t m = std::max<size_t>(from, 1); m <= n; ++m) {
      prefix[m] = prefix[m - 1] + (m == 1 ? d.FromStart(order[0]) : d.Between(order[m - 2], order[m - 1]));
    }
  };
  refill(1);
  double length = d.HasEnd() ? prefix[n] + d.ToEnd(order[n - 1]) : prefix[n];

  // The candidate reversing positions i..k, summed leg by leg; stops as soon as the partial sum
  // shows it cannot be shorter (sums of non-negative terms never shrink). Returns whether it is.
  auto shorter = [&](size_t i, size_t k, double& out) {
    double sum = prefix[i];
    bool from_start = i == 0;
    size_t at = from_start ? 0 : order[i - 1];
    auto leg = [&](size_t next) {
      sum += from_start ? d.FromStart(next) : d.Between(at, next);
      from_start = false;
      at = next;
      return length > sum + kTolerance;
    };
    for (size_t p = k + 1; p-- > i;) {
      if (!leg(order[p])) return false;
    }
    for (size_t p = k + 1; p < n; ++p) {
      if (!leg(order[p])) return false;
    }
    if (d.HasEnd()) sum += d.ToEnd(at);
    if (!(length > sum + kTolerance)) return false;
    out = sum;
    return true;
  };

  for (int pass = 0; pass < kMaxPasses; ++pass) {
    bool improved = false;
    for (size_t i = 0; i + 1 < n; ++i) {
      for (size_t k = i + 1; k < n; ++k) {
        double c;
        if (!shorter(i, k, c)) continue;
        std::reverse(order.begin() + static_cast<ptrdiff_t>(i),
                     order.begin() + static_cast<ptrdiff_t>(k) + 1);
        length = c;
        refill(i + 1);
        improved = true;
      }
    }
    if (!improved) break;
  }
  return {std::move(order), length};
}

}  // namespace qv::route
