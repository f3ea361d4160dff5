#!/usr/bin/env bash
# Installs everything the build, the tests and the benchmarks need on Debian 12.
# Safe to run again: apt and npm skip what is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config git clang lld ccache
  libboost-dev libboost-system-dev libssl-dev libre2-dev libsimdjson-dev nlohmann-json3-dev
  libfmt-dev libsqlite3-dev zlib1g-dev libgtest-dev libgmock-dev googletest libbenchmark-dev
  chromium
  clang-16 libclang-rt-16-dev nginx-light wrk
  # Desktop shell: X idle time and quiet moments; desktop entries; tests under a private X server.
  libxcb1-dev libxcb-screensaver0-dev xdg-utils xvfb xdotool
  # Tray, global hotkeys, notifications; their tests' private desktop (tests/desktop/session.sh).
  libgtk-3-dev libayatana-appindicator3-dev libnotify-dev libxcb-keysyms1-dev libxtst-dev
  openbox dunst dbus dbus-x11 x11-utils
)
# Node.js may come from elsewhere with npm built in; only ask Debian for what is missing.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Page assets (Leaflet, fonts, icons) and the browser-test driver, from the locked manifest.
if [ -f package-lock.json ]; then
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --no-audit --no-fund --loglevel=error
  fi
fi
