#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and, given a duration in seconds, runs them:
#   fuzz/build.sh [seconds] [target...]
#   targets: logs_feed server_request wire_envelope hello (default: all)
# Output goes to build-fuzz/ beside the sources, one corpus folder per target. Not part of the
# normal build or the test command.
#
# logs_feed: the game log parser, built from its sources alone; the corpus starts from the log
# fixtures.
# server_request: one raw request through the local web server's whole request path over a real
# core. The server's sources are built here with clang, instrumented; the rest of the program is
# linked from a Release build of its libraries (g++, QV_LIBS, default build-bench, configured and
# built here if needed). Clang 16 is needed: its libstdc++ <expected> wants the C++20 concepts
# level that clang 16 implements but does not yet announce, and Boost 1.74 does not see clang's
# coroutines over libstdc++ by itself.
#
# wire_envelope: the friends wire's envelope and every record's decoder; hello: the server's
# sign-in check. Both are built from the shared module's and the server's Boost-free sources alone;
# the hello seeds are signed here with the openssl command over the target's fixed nonce.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${QV_FUZZ_BUILD:-$root/build-fuzz}"
seconds="${1:-}"
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(logs_feed server_request wire_envelope hello)
mkdir -p "$out"

build_logs_feed() {
  mkdir -p "$out/corpus-logs_feed"
  clang++ -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$root/src" $(pkg-config --cflags re2) \
    "$root/fuzz/logs_feed.cpp" "$root/src/watcher/log_parser.cpp" "$root/src/watcher/log_parser_scan.cpp" \
    $(pkg-config --libs re2) -o "$out/logs_feed"
  if [ -d "$root/tests/fixtures/logs" ]; then
    find "$root/tests/fixtures/logs" -type f -name '*.log' -exec cp -n {} "$out/corpus-logs_feed/" \; 2>/dev/null || true
  fi
}

build_server_request() {
  local libs="${QV_LIBS:-$root/build-bench}"
  if [ ! -f "$libs/build.ninja" ]; then
    cmake -S "$root" -B "$libs" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF -DQV_BENCH=ON \
      -DQV_DATA_URL=http://127.0.0.1:9/ -DQV_PROJECTIONS_URL=http://127.0.0.1:9/maps.json \
      -DQV_SERVER_URL=http://127.0.0.1:9 -DQV_FALLBACK_SERVER_URL=http://127.0.0.1:9 >/dev/null
  fi
  cmake --build "$libs" -j2 --target quarryvane >/dev/null
  # The program's own link line gives every library and system library in order; the server is
  # built here instead, and the program's entry is left out.
  local link
  link=$(ninja -C "$libs" -t commands src/app/quarryvane | tail -1 | tr ' ' '\n' |
    grep -E '\.(a|so)(\.[0-9.]+)?$|^-l|^-pthread$' | grep -v 'libqv_server\.a$' |
    sed "s|^src/|$libs/src/|" | tr '\n' ' ')
  local gamedata
  gamedata=$(sed -n 's/^QV_GAMEDATA_DIR:PATH=//p' "$libs/CMakeCache.txt")
  mkdir -p "$out/corpus-server_request"
  clang++-16 -std=c++2b -U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined \
    -DBOOST_ASIO_HAS_CO_AWAIT=1 -DBOOST_ASIO_HAS_STD_COROUTINE=1 \
    -include utility -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$root/src" -DQV_GAMEDATA_DIR="\"$gamedata\"" \
    "$root/fuzz/server_request.cpp" $(ls "$root"/src/server/*.cpp | grep -v "_test\.cpp$") \
    $link -o "$out/server_request"
  # Seeds: one request per route, with and without the key the target sets.
  local key=0123456789abcdef01234567 i=0
  for t in / /index.html /ui/ui.css "/api/state?k=$key" "/events?k=$key" "/api/maps?k=$key" \
    "/api/map/current?k=$key" "/api/map/customs?k=$key" "/api/svg/Customs.svg?k=$key" "/api/raids?map=customs&k=$key" \
    "/api/raids/1?k=$key" "/api/heat?map=customs&k=$key" "/api/shot/1/a.png?k=$key" "/api/checks?k=$key" "/api/state"; do
    printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1:47815\r\n\r\n' "$t" >"$out/corpus-server_request/seed$i"
    i=$((i + 1))
  done
  printf 'POST /api/state HTTP/1.1\r\nHost: localhost\r\nX-QV-Key: %s\r\nContent-Length: 2\r\n\r\n{}' "$key" \
    >"$out/corpus-server_request/seed$i"
  printf 'HEAD /api/state HTTP/1.1\r\nHost: [::1]:1\r\nX-QV-Key: %s\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n' "$key" \
    >"$out/corpus-server_request/seed$((i + 1))"
  i=$((i + 2))
  for b in '{"do":"quest","id":"q1","status":"accepted"}' '{"do":"objective","quest":"q1","obj":"o1","done":true}' \
    '{"do":"checks"}' '{"do":"window","mode":"mini"}'; do
    printf 'POST /api/action HTTP/1.1\r\nHost: 127.0.0.1\r\nX-QV-Key: %s\r\nContent-Length: %d\r\n\r\n%s' "$key" "${#b}" "$b" \
      >"$out/corpus-server_request/seed$i"
    i=$((i + 1))
  done
  b='{"name":" Zed ","color":"#A0b1C2","reminderSec":60,"side":"scav","serverUrl":""}'
  printf 'POST /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nX-QV-Key: %s\r\nContent-Length: %d\r\n\r\n%s' "$key" "${#b}" "$b" \
    >"$out/corpus-server_request/seed$i"
}

# The shared module and the server's rules, without Beast: the sign-in check and the wire.
clang_small() {
  clang++-16 -std=c++2b -U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined \
    -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$root/src" -I"$root/server" -DQV_RELEASE_KEY='""' "$@" \
    $(ls "$root"/src/shared/*.cpp "$root"/src/base/*.cpp | grep -v "_test\.cpp$") \
    $(pkg-config --libs fmt) -lcrypto -lpthread
}

build_wire_envelope() {
  clang_small "$root/fuzz/wire_envelope.cpp" -o "$out/wire_envelope"
  local c="$out/corpus-wire_envelope" i=0
  mkdir -p "$c"
  for m in '{"t":"pos","d":{"map":"woods","x":1.5,"y":0,"z":-2,"yaw":90,"floor":"f1","ts":1,"raid":true}}' \
    '{"t":"friend","d":{"id":"a","name":"Ann","color":"#112233","map":"woods","raid":true,"pos":{"map":"woods","x":1,"y":2,"z":3,"ts":4},"since":5,"tags":["x"]}}' \
    '{"t":"status","d":{"map":"customs","raid":false}}' '{"t":"group","d":{"self":"k","members":["a","b"]}}' \
    '{"t":"group","d":{"self":"","members":null}}' '{"t":"squad","d":{"code":"ABC","members":[{"id":"a","name":"A","fp":"x","via":"squad"}]}}' \
    '{"t":"squad_join","d":{"code":"ABC-DEF"}}' '{"t":"peer_accept","d":{"id":"x"}}' \
    '{"t":"hello","d":{"v":1,"pub":"AA==","sig":"AA==","name":"n","nameHash":"h","color":"#000000","app":"1"}}' \
    '{"t":"challenge","d":{"nonce":"AA==","server":"quarryvane"}}' '{"t":"welcome","d":{"id":"x","squads":[]}}' \
    '{"t":"error","d":{"code":"c","msg":"m"}}' '{"t":"squad_create"}' '{"t":"pos","d":"x"}' '[]'; do
    printf '%s' "$m" >"$c/seed$i"
    i=$((i + 1))
  done
}

build_hello() {
  clang_small "$root/fuzz/hello.cpp" "$root/server/hub.cpp" "$root/server/presence.cpp" "$root/server/routes.cpp" \
    "$root/server/releases.cpp" -o "$out/hello"
  local c="$out/corpus-hello" tmp
  mkdir -p "$c"
  tmp=$(mktemp -d)
  openssl genpkey -algorithm ed25519 -out "$tmp/k.pem" 2>/dev/null
  local pub sig
  pub=$(openssl pkey -in "$tmp/k.pem" -pubout -outform DER | tail -c 32 | base64 -w0)
  # The nonce the target checks against (kNonce in hello.cpp).
  printf 'quarryvane-auth-v1:qv-fuzz-nonce-0123456789abcdef!!' >"$tmp/msg"
  sig=$(openssl pkeyutl -sign -inkey "$tmp/k.pem" -rawin -in "$tmp/msg" | base64 -w0)
  rm -rf "$tmp"
  printf '{"t":"hello","d":{"v":1,"pub":"%s","sig":"%s","name":"Ann","nameHash":"0123456789abcdef0123456789abcdef","color":"#A0b1C2","app":"1.0"}}' \
    "$pub" "$sig" >"$c/seed0"
  printf '{"t":"hello","d":{"v":1,"pub":"%s","sig":"%s","name":"<b>x</b>","color":"red"}}' "$pub" "$sig" >"$c/seed1"
  printf '{"t":"hello","d":{"v":2,"pub":"%s","sig":"%s"}}' "$pub" "$sig" >"$c/seed2"
  printf '{"t":"hello","d":{"v":1,"pub":"!!","sig":"AA=="}}' >"$c/seed3"
  printf '{"t":"group","d":{}}' >"$c/seed4"
}

for t in "${targets[@]}"; do "build_$t"; done
if [ -n "$seconds" ]; then
  cd "$out"
  for t in "${targets[@]}"; do
    ./"$t" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 -print_final_stats=1 "corpus-$t"
  done
fi
