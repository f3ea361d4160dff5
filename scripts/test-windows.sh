#!/usr/bin/env bash
# Cross-builds the Windows program and its tests (scripts/build-windows.sh) and runs the tests under
# Wine, in a Wine prefix of the build's own and on a private X server.
#
#   scripts/test-windows.sh [build folder]   (default: build-windows-test)
#
# Skips, saying why, where mingw-w64 or Wine is missing. Called by scripts/test.sh after the Linux
# tests; there, when the libraries for Windows are not built yet and building them would not fit in
# the time left (QV_CI_START, seconds since 1970, and QV_CI_BUDGET_S, default 1800), it skips too.
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$(pwd)"
build="${1:-build-windows-test}"

skip() {
  echo "test-windows: SKIPPED: $*" >&2
  exit 0
}
command -v x86_64-w64-mingw32-g++-posix >/dev/null || skip "no mingw-w64 (scripts/install-deps.sh installs it)"
command -v wine >/dev/null || skip "no Wine (scripts/install-deps.sh installs it)"

if [ -n "${QV_CI_START:-}" ]; then
  budget="${QV_CI_BUDGET_S:-1800}"
  spent=$(($(date +%s) - QV_CI_START))
  # What a run costs on 2 cores (measured): the libraries from nothing about 11 min of CPU (6 min
  # here), a fresh build folder from a warm compiler cache about 4 min, tests under Wine 1 to 2 min.
  # A build from an empty compiler cache is about 17 min of CPU on top.
  need=$((5 * 60))
  if ! QV_WIN_DEPS_CHECK=1 bash scripts/build-windows-deps.sh >/dev/null 2>&1; then need=$((need + 6 * 60)); fi
  [ -d "$build" ] || need=$((need + 4 * 60))
  if [ $((spent + need)) -gt "$budget" ]; then
    skip "about $((need / 60)) min needed, $(((budget - spent) / 60)) min left of this run's budget;" \
      "run scripts/build-windows-deps.sh once (its libraries are kept for later runs) or scripts/test-windows.sh alone"
  fi
fi

exe="$(bash scripts/build-windows.sh --tests "$build" | tail -1)"
build="$(cd "$build" && pwd)"

# Wine: a prefix of this build's own, made once; no download prompts for Mono or Gecko; no host
# browser opened by a test (the program opens the map there when it has no web view).
export WINEPREFIX="$build/wineprefix" WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winebrowser.exe=d"
if [ ! -f "$WINEPREFIX/.ready" ]; then
  echo "test-windows: preparing the Wine prefix" >&2
  wineboot --init >/dev/null 2>&1 || true
  wineserver -w
  touch "$WINEPREFIX/.ready"
fi

# A private X server for the window, the tray and message boxes.
xvfb_pid=""
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT
if command -v Xvfb >/dev/null; then
  exec {fd}< <(Xvfb -displayfd 1 -screen 0 1280x800x24 -nolisten tcp 2>/dev/null & echo "pid $!"; wait)
  read -r _ xvfb_pid <&"$fd"
  read -r number <&"$fd" || true
  [ -n "${number:-}" ] && export DISPLAY=":$number"
fi

failed=()
run() {  # run <test program> [gtest args...]
  local t="$1"
  shift
  local name
  name="$(basename "$t" .exe)"
  local started=$SECONDS
  if (cd "$build" && timeout 600 wine "$t" --gtest_brief=1 "$@" >"$build/$name.wine.log" 2>&1); then
    echo "test-windows: $name passed ($((SECONDS - started)) s)"
  else
    echo "test-windows: $name FAILED ($((SECONDS - started)) s); output:"
    sed -n '1,200p' "$build/$name.wine.log"
    failed+=("$name")
  fi
}

mapfile -t unit < <(find "$build/src" -name 'qv_*_test.exe' | sort)
for t in "${unit[@]}"; do run "$t"; done
for t in "$build"/tests/windows/*_test.exe; do run "$t"; done

echo "test-windows: program $exe"
if [ ${#failed[@]} -gt 0 ]; then
  echo "test-windows: failed: ${failed[*]}" >&2
  exit 1
fi
echo "test-windows: all passed"
