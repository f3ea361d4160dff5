#!/usr/bin/env bash
# Tries Quarry Vane without the game: a local qv-server and two simulated players, Alice and Bob,
# in one in-game group on one map (customs unless named: `scripts/try.sh woods`). Prints the two
# map pages' addresses; Ctrl+C stops all three.
set -euo pipefail
cd "$(dirname "$0")/.."
map="${1:-customs}"

bash scripts/install-deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF >/dev/null
cmake --build build-release --target quarryvane qv-server -j"$(nproc)"

work="$(mktemp -d "${TMPDIR:-/tmp}/quarryvane-try.XXXXXX")"
pids=()
stop() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap stop EXIT
trap 'exit 130' INT TERM

# Waits up to 30 s for a line starting with $2 in file $1 and prints the rest of that line.
await_line() {
  for _ in $(seq 300); do
    if line="$(grep -m1 -- "$2" "$1" 2>/dev/null)"; then
      echo "${line#*"$2"}"
      return 0
    fi
    if ! kill -0 "$3" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "did not start; its output:" >&2
  cat "$1" >&2
  return 1
}

# The server also mirrors the game data and map pictures the build carries, so the pages draw their
# maps without reaching the public service.
mirror=()
[ -d ../shared/gamedata ] && mirror=(--gamedata ../shared/gamedata)
./build-release/server/qv-server --listen 127.0.0.1:0 "${mirror[@]}" >"$work/server.out" 2>"$work/server.err" &
pids+=($!)
server="http://$(await_line "$work/server.out" "listening on " "${pids[0]}")"

urls=()
for who in Alice:Bob Bob:Alice; do
  name="${who%%:*}"
  ./build-release/src/app/quarryvane --simulate "$map" --as "$name" --peer "${who##*:}" --server "$server" \
    >"$work/$name.out" 2>"$work/$name.err" &
  pids+=($!)
  urls+=("$name: $(await_line "$work/$name.out" "open the map at " "$!")")
done

echo
echo "qv-server on $server; two simulated players walk $map from extract to extract:"
for u in "${urls[@]}"; do echo "  $u"; done
echo "Each page shows the other player as a friend once the raid starts. Ctrl+C stops all three."
wait -n "${pids[@]}" || true
