#!/usr/bin/env bash
# Builds the Windows program (and, with --tests, its tests) from nothing on a Debian 12 machine:
# installs what is missing, builds the libraries for Windows once (scripts/build-windows-deps.sh),
# then cross-compiles. The last line printed is the full path of QuarryVane.exe.
#
#   scripts/build-windows.sh [--tests] [build folder]   (default build folder: build-windows)
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$(pwd)"
tests=OFF
if [ "${1:-}" = "--tests" ]; then
  tests=ON
  shift
fi
build="${1:-build-windows}"
jobs="${QV_JOBS:-2}"

if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null || ! command -v wine >/dev/null \
  || [ ! -d node_modules ] || ! apt-cache showsrc zlib 2>/dev/null | grep -q '^Version:'; then
  bash scripts/install-deps.sh >&2
fi
deps="$(bash scripts/build-windows-deps.sh | tail -1)"

export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$repo")}" CCACHE_NOHASHDIR=true
settings=()
if [ "$tests" = ON ]; then
  # As in the Linux tests: the public game-data addresses point at a closed loopback port, so no
  # test ever leaves this machine.
  settings=(-DQV_DATA_URL=http://127.0.0.1:9/ -DQV_PROJECTIONS_URL=http://127.0.0.1:9/maps.json
    -DQV_SERVER_URL=http://127.0.0.1:9 -DQV_FALLBACK_SERVER_URL=http://127.0.0.1:9)
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake" -DQV_WIN_DEPS="$deps" \
  -DQV_TESTS="$tests" "${settings[@]}" >&2
targets=(quarryvane)
if [ "$tests" = ON ]; then
  targets+=(all)
fi
cmake --build "$build" -j"$jobs" --target "${targets[@]}" >&2
exe="$(cd "$build" && pwd)/src/app/QuarryVane.exe"
[ -f "$exe" ] || { echo "build-windows: $exe is missing" >&2; exit 1; }
echo "$exe"
