#!/usr/bin/env bash
# Warm-up parse of a 50 MB application log against `grep -c` of one of the parser's patterns over the
# same file, in the same run. Goal: the warm-up takes at most twice grep's time.
#   bench/logs_warmup.sh [release build folder]   (configured with -DQV_BENCH=ON, built here if needed)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-logs-rel}"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BENCH=ON -DQV_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target bench_logs_warmup >/dev/null
logs="${QV_BENCH_LOGS:-${TMPDIR:-/tmp}/qv-bench-logs}"
export QV_BENCH_LOGS="$logs"
file="$logs/log_2024.05.01_9-00-00_0.14.9.1/2024.05.01_9-00-00_0.14.9.1 application_000.log"

# The benchmark makes the file when it is missing; a first short run does that before timing grep.
"$build/bench/bench_logs_warmup" --benchmark_min_time=0.01 >/dev/null
pattern='scene preset path:maps/(\w+)\.bundle'
best_grep=""
for _ in 1 2 3 4 5 6 7; do
  start=$(date +%s%N)
  grep -cE "$pattern" "$file" >/dev/null
  ns=$(( $(date +%s%N) - start ))
  if [ -z "$best_grep" ] || [ "$ns" -lt "$best_grep" ]; then best_grep=$ns; fi
done
json=$("$build/bench/bench_logs_warmup" --benchmark_format=json --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true)
warm_ms=$(printf '%s' "$json" | python3 -c '
import json, sys
d = json.load(sys.stdin)
print(min(b["real_time"] for b in d["benchmarks"] if b.get("aggregate_name") in ("median", "mean", "min")))')
size=$(stat -c %s "$file")
python3 - "$size" "$best_grep" "$warm_ms" <<'PY'
import sys
size, grep_ns, warm_ms = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
grep_ms = grep_ns / 1e6
print(f"file {size / 1e6:.1f} MB")
print(f"grep -c  {grep_ms:8.1f} ms")
print(f"warm-up  {warm_ms:8.1f} ms")
print(f"ratio    {warm_ms / grep_ms:8.2f} (goal <= 2)")
PY
