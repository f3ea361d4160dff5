#!/usr/bin/env bash
# GET /api/state requests per second at 50 connections, beside nginx serving a static file of the
# same size on the same machine in the same run; then the idle program's resident memory, its
# threads idle and with 10 open pages, and the time from exec to the first /api/state answer
# (median of 10 starts).
#
#   bench/http_state.sh [build-folder]     (default: build-bench, a release build made here)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
if ! command -v wrk >/dev/null || ! command -v nginx >/dev/null; then
  apt-get install -y -qq nginx-light wrk >/dev/null || { apt-get update -qq && apt-get install -y -qq nginx-light wrk >/dev/null; }
fi
# The game-data sources point at a closed loopback port: the program never leaves this machine.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF -DQV_BENCH=ON \
  -DQV_DATA_URL=http://127.0.0.1:9/ -DQV_PROJECTIONS_URL=http://127.0.0.1:9/maps.json \
  -DQV_SERVER_URL=http://127.0.0.1:9 -DQV_FALLBACK_SERVER_URL=http://127.0.0.1:9 >/dev/null
cmake --build "$build" --target quarryvane >/dev/null
prog=$PWD/$build/src/app/quarryvane
work=$(mktemp -d)
trap 'kill $qv_pid $ngx_pid 2>/dev/null || true; rm -rf "$work"' EXIT

export QUARRYVANE_HOME=$work/home
# The program registers its desktop entries at start; keep them out of the real profile.
export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/share
mkdir -p "$QUARRYVANE_HOME"
echo '{"port": 48815}' >"$QUARRYVANE_HOME/settings.json"
"$prog" >"$work/qv.out" 2>&1 &
qv_pid=$!
for _ in $(seq 100); do grep -q 'open the map' "$work/qv.out" 2>/dev/null && break; sleep 0.05; done
key=$(sed -n 's/.*"key": "\([0-9a-f]*\)".*/\1/p' "$QUARRYVANE_HOME/settings.json")
port=$(sed -n 's/.*"port": \([0-9]*\).*/\1/p' "$QUARRYVANE_HOME/settings.json")
sleep 1
rss_kb=$(awk '/VmRSS/ {print $2}' /proc/$qv_pid/status)
curl -s -H "X-QV-Key: $key" "http://127.0.0.1:$port/api/state" >"$work/state.json"
# Threads of the idle program, and with 10 open pages.
threads_idle=$(ls /proc/$qv_pid/task | wc -l)
page_pids=()
for _ in $(seq 10); do
  curl -s -N -H "X-QV-Key: $key" "http://127.0.0.1:$port/events" >/dev/null &
  page_pids+=($!)
done
sleep 1
threads_pages=$(ls /proc/$qv_pid/task | wc -l)
kill "${page_pids[@]}" 2>/dev/null || true
wait "${page_pids[@]}" 2>/dev/null || true

mkdir -p "$work/www"
cp "$work/state.json" "$work/www/state.json"
cat >"$work/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 1024; }
http {
  access_log off;
  server { listen 127.0.0.1:48990; root $work/www; location / { default_type application/json; } }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
ngx_pid=$!
sleep 0.5

rps() { wrk -t2 -c50 -d8s "$@" | awk '/Requests\/sec/ {print $2}'; }
qv_rps=$(rps -H "X-QV-Key: $key" "http://127.0.0.1:$port/api/state")
ngx_rps=$(rps "http://127.0.0.1:48990/state.json")
kill $qv_pid; wait $qv_pid 2>/dev/null || true

# Exec to first answer: start the program and poll the route over raw sockets every 0.2 ms from one
# process, so no process start of a client is counted.
median=$(python3 - "$prog" "$port" "$key" <<'PY'
import os, socket, subprocess, sys, time
prog, port, key = sys.argv[1], int(sys.argv[2]), sys.argv[3]
req = f"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-QV-Key: {key}\r\nConnection: close\r\n\r\n".encode()
times = []
for _ in range(10):
    t0 = time.perf_counter()
    p = subprocess.Popen([prog], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while True:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1) as c:
                c.sendall(req)
                if c.recv(12).startswith(b"HTTP/1.1 200"):
                    break
        except OSError:
            time.sleep(0.0002)
    times.append((time.perf_counter() - t0) * 1000)
    p.terminate(); p.wait()
times.sort()
print(f"{times[4]:.1f}")
PY
)
size=$(stat -c %s "$work/state.json")
echo "state size: $size bytes"
echo "quarryvane /api/state: $qv_rps req/s; nginx same-size file: $ngx_rps req/s; ratio $(awk "BEGIN {printf \"%.2f\", $qv_rps / $ngx_rps}") (goal >= 0.8)"
echo "idle resident memory: $((rss_kb / 1024)) MB ($rss_kb kB) (goal <= 15 MB)"
echo "threads: $threads_idle idle, $threads_pages with 10 open pages"
echo "exec to first /api/state answer: median ${median} ms of 10 (goal <= 50 ms)"
