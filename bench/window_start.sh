#!/usr/bin/env bash
# The program's window on a private X desktop (tests/desktop/session.sh):
#   - exec to the window showing the map page (the page's header mark drawn at the window's top left,
#     where the loader has none), median of 5 starts after one start that fills the web view's
#     caches; the first, cold start is reported too. A screen grab takes a few tens of milliseconds:
#     that is the resolution. The window's own appearance is reported beside it.
#   - proportional memory (PSS) of the program with its window open, the program and its web view's
#     processes together, and the web view's part.
# Goals: start ≤ 1.5 s, memory ≤ 250 MB.
#
#   bench/window_start.sh [build-folder]     (default: build-bench, a release build made here)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
if [ -z "${QV_IN_SESSION:-}" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF -DQV_BENCH=ON \
    -DQV_DATA_URL=http://127.0.0.1:9/ -DQV_PROJECTIONS_URL=http://127.0.0.1:9/maps.json \
    -DQV_SERVER_URL=http://127.0.0.1:9 -DQV_FALLBACK_SERVER_URL=http://127.0.0.1:9 >/dev/null
  cmake --build "$build" --target quarryvane >/dev/null
  QV_IN_SESSION=1 exec tests/desktop/session.sh "$0" "$build"
fi

prog=$PWD/$build/src/app/quarryvane
work=$(mktemp -d)
qv_pid=""
trap 'kill $qv_pid 2>/dev/null || true; rm -rf "$work"' EXIT
export QUARRYVANE_HOME=$work/home XDG_DATA_HOME=$work/share
mkdir -p "$QUARRYVANE_HOME"
# The first-run wizard would dim the page behind it.
echo '{"port": 48915, "wizardDone": true}' >"$QUARRYVANE_HOME/settings.json"

# Prints seconds from exec until the window shows the map page.
start_once() {
  python3 - "$prog" "$work/qv.out" <<'PY'
import subprocess, sys, time, os
prog, out = sys.argv[1], sys.argv[2]
t0 = time.monotonic()
p = subprocess.Popen([prog], stdout=open(out, "w"), stderr=subprocess.STDOUT)
open(out + ".pid", "w").write(str(p.pid))
def window():
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Quarry Vane$"], capture_output=True, text=True)
    best = None
    # The tray's stand-in icon, where no tray host runs, is a small window of the same name.
    for wid in r.stdout.split():
        g = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid], capture_output=True, text=True).stdout
        v = dict(l.split("=") for l in g.split())
        w = int(v["X"]), int(v["Y"]), int(v["WIDTH"]), int(v["HEIGHT"])
        if w[2] >= 100 and (best is None or w[2] * w[3] > best[2] * best[3]):
            best = w
    return best
def near(a, b): return abs(a - b) <= 12
mapped = None
while time.monotonic() - t0 < 30:
    w = window()
    if w:
        x, y, wd, ht = w
        if mapped is None: mapped = time.monotonic() - t0
        # The page's own mark sits at the top left of its header; the loader's is in the middle.
        # A generous corner: where the window manager reports the window against its frame varies.
        rgb = subprocess.run(["import", "-silent", "-window", "root", "-crop", f"160x140+{max(0, x - 10)}+{max(0, y - 60)}",
                              "-depth", "8", "rgb:-"],
                             capture_output=True).stdout
        amber = sum(1 for i in range(0, len(rgb) - 2, 3)
                    if near(rgb[i], 240) and near(rgb[i + 1], 180) and near(rgb[i + 2], 64))
        if amber > 100:
            print(f"{time.monotonic() - t0:.3f} (window {mapped:.3f})")
            sys.exit(0)
    else:
        time.sleep(0.01)
print("timeout")
sys.exit(1)
PY
}

stop_program() {
  local pid
  pid=$(cat "$work/qv.out.pid")
  kill "$pid"
  while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
}

pss_kb() { awk '/^Pss:/ {s += $2} END {print s + 0}' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }
descendants() {
  local p
  for p in $(pgrep -P "$1"); do
    echo "$p"
    descendants "$p"
  done
}

cold=$(start_once || true)
stop_program
times=()
for i in 1 2 3 4 5; do
  times+=("$(start_once || true)")
  if [ "$i" -lt 5 ]; then stop_program; fi
done
median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 3p | cut -d' ' -f1)

# Memory with the window open and the page drawn, a moment after the last start settled.
sleep 3
qv_pid=$(cat "$work/qv.out.pid")
own=$(pss_kb "$qv_pid")
view=0
for c in $(descendants "$qv_pid"); do view=$((view + $(pss_kb "$c"))); done
stop_program

echo "window start (exec to map page shown): cold ${cold} s; warm: $(printf '%s; ' "${times[@]}") median ${median} s (goal 1.5 s)"
awk -v own="$own" -v view="$view" 'BEGIN {
  printf "memory with the window open (PSS): %.1f MB total = program %.1f MB + web view processes %.1f MB (goal 250 MB)\n",
    (own + view) / 1024, own / 1024, view / 1024 }'
