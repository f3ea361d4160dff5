#!/usr/bin/env bash
# session.sh <command...>
#
# Runs the command inside a private desktop: its own X server (Xvfb, on a display number the server
# picks itself), its own session D-Bus, a window manager (openbox), a notification daemon (dunst) and,
# when QV_SNI_WATCHER names the program, a StatusNotifierItem watcher for tray icons. Nothing of the
# desktop the caller may sit in is used, and everything started here ends with the command.
# The command's exit status is the script's.
#
# Settings from the environment: QV_SESSION_SCREEN (default 1280x800x24), QV_SNI_WATCHER. Leak checks
# of sanitised programs inside skip the desktop libraries' own leaks (lsan.supp beside this script).
set -u

die() {
  echo "session.sh: $*" >&2
  exit 125
}

# Waits up to ~10 s for a shell condition.
wait_for() {
  local i
  for i in $(seq 1 200); do
    eval "$1" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  return 1
}

bus_has() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q 'boolean true'
}

# Kills `pid` as soon as `watched` is gone, so a runner that is killed outright (a test time-out)
# leaves no server behind.
reap_with() {
  local watched=$1 pid=$2
  (
    trap '' TERM INT
    while kill -0 "$watched" 2>/dev/null && kill -0 "$pid" 2>/dev/null; do sleep 1; done
    kill "$pid" 2>/dev/null
  ) </dev/null >/dev/null 2>&1 &
}

[ $# -gt 0 ] || die "usage: session.sh <command...>"

if [ "${QV_SESSION_INNER:-}" != 1 ]; then
  # Outer half: the X server and a private folder, then the rest again inside a fresh session bus.
  for tool in Xvfb dbus-run-session dbus-send openbox dunst; do
    command -v "$tool" >/dev/null || die "$tool is not installed (scripts/install-deps.sh)"
  done
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/qv-session.XXXXXX") || die "no temporary folder"
  xvfb_pid=
  cleanup() {
    if [ -n "$xvfb_pid" ]; then
      kill "$xvfb_pid" 2>/dev/null
      wait "$xvfb_pid" 2>/dev/null
    fi
    rm -rf "$tmp"
  }
  trap cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM

  display=
  # A server that loses a race for its display number dies at once; the next try picks another.
  for attempt in 1 2 3; do
    rm -f "$tmp/display"
    Xvfb -displayfd 3 -screen 0 "${QV_SESSION_SCREEN:-1280x800x24}" -nolisten tcp -noreset \
      3>"$tmp/display" 2>"$tmp/xvfb.log" </dev/null &
    xvfb_pid=$!
    if wait_for "grep -q '^[0-9][0-9]*$' '$tmp/display' || ! kill -0 $xvfb_pid"; then
      number=$(head -n1 "$tmp/display" 2>/dev/null)
      if [ -n "$number" ] && kill -0 "$xvfb_pid" 2>/dev/null; then
        display=":$number"
        break
      fi
    fi
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
    xvfb_pid=
  done
  [ -n "$display" ] || die "Xvfb did not start: $(tail -n3 "$tmp/xvfb.log" 2>/dev/null)"
  reap_with $$ "$xvfb_pid"

  mkdir -p "$tmp/config" "$tmp/data" "$tmp/cache" "$tmp/runtime"
  chmod 700 "$tmp/runtime"
  export DISPLAY=$display
  unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS XAUTHORITY
  export XDG_CONFIG_HOME=$tmp/config XDG_DATA_HOME=$tmp/data XDG_CACHE_HOME=$tmp/cache
  export XDG_RUNTIME_DIR=$tmp/runtime XDG_SESSION_TYPE=x11 GDK_BACKEND=x11
  # No accessibility bus and no dconf in a throw-away session: both only add warnings and delays.
  export NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory
  export QV_SESSION_DIR=$tmp
  # Leak checks of sanitised test programs skip what the desktop libraries keep for good.
  here=$(cd "$(dirname "$0")" && pwd)
  export LSAN_OPTIONS="suppressions=$here/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
  # The desktop libraries have no frame pointers: only full stacks reach the call a suppression names.
  export ASAN_OPTIONS="fast_unwind_on_malloc=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
  QV_SESSION_INNER=1 dbus-run-session -- "$0" "$@"
  exit $?
fi

# Inner half, on the private bus: window manager, notification daemon, tray watcher, the command.
unset QV_SESSION_INNER
tmp=$QV_SESSION_DIR
helpers=()
cleanup_inner() {
  local p
  for p in "${helpers[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${helpers[@]}"; do wait "$p" 2>/dev/null; done
}
trap cleanup_inner EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

openbox --sm-disable >"$tmp/openbox.log" 2>&1 </dev/null &
helpers+=($!)
# A window manager announces itself on the root window once it manages the screen.
wait_for "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'" ||
  die "openbox did not start: $(tail -n3 "$tmp/openbox.log")"

# Notifications stay on screen until a test closes them, so nothing leaves the daemon's display
# on a timer while a test still reads it.
mkdir -p "$tmp/config/dunst"
cat >"$tmp/config/dunst/dunstrc" <<'EOF'
[global]
    history_length = 100
    markup = full
[urgency_low]
    timeout = 0
[urgency_normal]
    timeout = 0
[urgency_critical]
    timeout = 0
EOF
dunst -conf "$tmp/config/dunst/dunstrc" >"$tmp/dunst.log" 2>&1 </dev/null &
helpers+=($!)
wait_for "bus_has org.freedesktop.Notifications" || die "dunst did not start: $(tail -n3 "$tmp/dunst.log")"

if [ -n "${QV_SNI_WATCHER:-}" ]; then
  [ -x "$QV_SNI_WATCHER" ] || die "no tray watcher at $QV_SNI_WATCHER"
  "$QV_SNI_WATCHER" >"$tmp/watcher.log" 2>&1 </dev/null &
  helpers+=($!)
  wait_for "bus_has org.kde.StatusNotifierWatcher" ||
    die "tray watcher did not start: $(tail -n3 "$tmp/watcher.log")"
fi

"$@"
