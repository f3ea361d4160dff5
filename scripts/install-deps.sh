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
  # The program's window, tray, global hotkeys, notifications; their tests' private desktop
  # (tests/desktop/session.sh) with a window manager, a private D-Bus, X tools and screen grabs.
  libgtk-3-dev libwebkit2gtk-4.1-dev libx11-dev libayatana-appindicator3-dev libnotify-dev
  libxcb-keysyms1-dev libxtst-dev openbox dunst dbus dbus-x11 x11-utils imagemagick
  # The Windows build (scripts/build-windows.sh): mingw-w64 with POSIX threads, Wine for its tests,
  # and what building its libraries from Debian's source packages takes.
  gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix mingw-w64-tools wine wine64
  dpkg-dev tcl unicode-data perl python3
)
# Node.js may come from elsewhere with npm built in; only ask Debian for what is missing.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)

# The Windows libraries are built from Debian's source packages: apt needs their source lists.
sources_changed=0
if ! grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: bookworm bookworm-updates\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
    | $sudo_cmd tee /etc/apt/sources.list.d/quarryvane-src.sources >/dev/null
  sources_changed=1
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ] || [ "$sources_changed" = 1 ]; then
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  [ ${#missing[@]} -eq 0 ] || $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Page assets (Leaflet, fonts, icons) and the browser-test driver, from the locked manifest.
if [ -f package-lock.json ]; then
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --no-audit --no-fund --loglevel=error
  fi
fi
