#!/usr/bin/env bash
# Builds the libFuzzer target for the game log parser with clang and, given a duration in seconds,
# runs it: fuzz/build.sh [seconds]. Output goes to build-fuzz/ beside the sources; the corpus starts
# from the log fixtures. Not part of the normal build or the test command.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${QV_FUZZ_BUILD:-$root/build-fuzz}"
mkdir -p "$out/corpus"
clang++ -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/src" $(pkg-config --cflags re2) \
  "$root/fuzz/logs_feed.cpp" "$root/src/watcher/log_parser.cpp" "$root/src/watcher/log_parser_scan.cpp" \
  $(pkg-config --libs re2) -o "$out/logs_feed"
if [ -d "$root/tests/fixtures/logs" ]; then
  find "$root/tests/fixtures/logs" -type f -name '*.log' -exec cp -n {} "$out/corpus/" \; 2>/dev/null || true
fi
if [ $# -ge 1 ]; then
  cd "$out"
  ./logs_feed -max_total_time="$1" -max_len=65536 -rss_limit_mb=2048 -print_final_stats=1 corpus
fi
