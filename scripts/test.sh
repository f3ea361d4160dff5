#!/usr/bin/env bash
# Installs the dependencies, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test (unit, integration and browser tests) through CTest; then the Windows build's
# tests under Wine (scripts/test-windows.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
# The Windows part below fits itself into what is left of this run's time.
export QV_CI_START=${QV_CI_START:-$(date +%s)}
bash scripts/install-deps.sh
build=${QV_TEST_BUILD:-build-test}
# Compiler-cache hits across checkouts at the same depth: paths are hashed relative to the build.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(cd .. && pwd)} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
# The public game-data addresses point at a closed loopback port: no test ever leaves this machine,
# and the program under test falls through to its own server's stand-in, its cache or its snapshot.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_TESTS=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DQV_DATA_URL=http://127.0.0.1:9/ -DQV_PROJECTIONS_URL=http://127.0.0.1:9/maps.json \
  -DQV_SERVER_URL=http://127.0.0.1:9 -DQV_FALLBACK_SERVER_URL=http://127.0.0.1:9 >/dev/null
cmake --build "$build" -j"$(nproc)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
(cd "$build" && ctest --output-on-failure -j"$(nproc)" --timeout 600)

# The Windows build, cross-compiled, and its tests under Wine.
bash scripts/test-windows.sh
