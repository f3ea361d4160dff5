#!/usr/bin/env bash
# Installs the dependencies, builds the program (release) and starts it. Extra arguments go to
# the program, e.g. `scripts/run.sh --minimized`. The map page's address is printed at start.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF >/dev/null
cmake --build build-release --target quarryvane -j"$(nproc)"
exec ./build-release/src/app/quarryvane "$@"
