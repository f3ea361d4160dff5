#!/usr/bin/env bash
# Runs a command inside a private desktop: its own X server on a free display, its own D-Bus session
# and a window manager (keep-above and maximise need one). Nothing of the caller's desktop is used.
# Exits 77 (CTest's skip code) when the X server is not installed.
set -uo pipefail
if [ $# -eq 0 ]; then
  echo "usage: $0 <command...>" >&2
  exit 2
fi
if ! command -v Xvfb >/dev/null; then
  echo "SKIP: Xvfb is not installed (scripts/install-deps.sh installs it)" >&2
  exit 77
fi

work=$(mktemp -d)
cleanup() {
  [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The X server picks a free display number itself and reports it on the given descriptor.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 "${QV_SCREEN:-1920x1080x24}" -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.05
done
if [ ! -s "$work/display" ]; then
  echo "session: the X server did not start" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$(tr -d '[:space:]' <"$work/display")"
unset WAYLAND_DISPLAY
# Each session has its own settings and caches so runs do not see each other.
export XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache"
mkdir -p -m 700 "$XDG_RUNTIME_DIR"

# Inside the private bus: the window manager and a notification daemon when installed, then the command.
inner='
  if command -v openbox >/dev/null; then openbox --sm-disable >/dev/null 2>&1 & fi
  if command -v dunst >/dev/null; then dunst >/dev/null 2>&1 & fi
  # Wait until the window manager owns the screen, so the command sees a managed desktop.
  for _ in $(seq 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
    command -v openbox >/dev/null || break
    sleep 0.05
  done
  "$@"
  status=$?
  jobs -p | xargs -r kill 2>/dev/null
  exit $status
'
dbus-run-session -- bash -c "$inner" session "$@"
