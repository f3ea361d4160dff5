#!/usr/bin/env bash
# The Windows program under Wine beside the Linux program, in the same run: from a screenshot landing
# in the watched folder to the "me" message on the event stream (p50/p99 of 200 files, 20 ms apart;
# ReadDirectoryChangesW under Wine against inotify), then each program's idle resident memory 20 s
# after its start (the program's own process; Wine's shared services are counted apart).
#
#   bench/shots_wine.sh [windows build] [linux build]
#     (defaults: build-windows-test, made by scripts/test-windows.sh; build-bench, a release build
#      made here as bench/http_state.sh makes it)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
wbuild=${1:-build-windows-test}
lbuild=${2:-build-bench}
shots=${QV_BENCH_SHOTS:-200}

exe="$(bash scripts/build-windows.sh --tests "$wbuild" | tail -1)"
deps="$(bash scripts/build-windows-deps.sh | tail -1)"
cmake -S . -B "$lbuild" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF \
  -DQV_DATA_URL=http://127.0.0.1:9/ -DQV_PROJECTIONS_URL=http://127.0.0.1:9/maps.json \
  -DQV_SERVER_URL=http://127.0.0.1:9 -DQV_FALLBACK_SERVER_URL=http://127.0.0.1:9 >/dev/null
cmake --build "$lbuild" --target quarryvane >/dev/null
prog="$repo/$lbuild/src/app/quarryvane"

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
g++ -std=c++23 -O2 bench/os/shots_os.cpp -o "$work/shots_os"
x86_64-w64-mingw32-g++-posix -std=c++23 -O2 -static bench/os/shots_os.cpp -I"$deps/include" -lws2_32 \
  -o "$work/shots_os.exe"

export WINEPREFIX="$repo/$wbuild/wineprefix" WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winebrowser.exe=d"
[ -f "$WINEPREFIX/.ready" ] || { wineboot --init >/dev/null 2>&1; wineserver -w; touch "$WINEPREFIX/.ready"; }
# The program registers its desktop entries at start; keep them out of the real profile.
export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/share
unset DISPLAY WAYLAND_DISPLAY

echo "screenshot to \"me\" ($shots files):"
echo "  linux:        $("$work/shots_os" "$prog" "$shots")"
echo "  windows/wine: $(wine "$work/shots_os.exe" "$exe" "$shots" 2>/dev/null | tr -d '\r')"

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
idle() {  # idle <name> <command...>: the command's resident memory 20 s after its start
  local name=$1
  shift
  mkdir -p "$work/home-$name"
  echo '{"port": 48915}' >"$work/home-$name/settings.json"
  QUARRYVANE_HOME="$work/home-$name" "$@" --minimized >/dev/null 2>&1 &
  local pid=$!
  pids+=("$pid")
  sleep 20
  echo "$(rss_kb "$pid")"
  kill "$pid" 2>/dev/null || true
}
echo "idle resident memory 20 s after start:"
echo "  linux:        $(idle linux "$prog") KiB"
# Under Wine the program runs in the process `wine` became; Wine's own services run beside it.
wine_kb=$(idle wine wine "$exe")
services_kb=$(ps -o rss=,args= -u "$(id -u)" | grep -E 'wineserver|C:\\windows\\system32\\' | grep -v grep \
  | awk '{s += $1} END {print s + 0}')
echo "  windows/wine: $wine_kb KiB (Wine's shared services beside it: $services_kb KiB)"
