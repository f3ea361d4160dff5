#!/usr/bin/env bash
# The private desktop: every part answers inside it, the command's status comes back out, and
# nothing of it is left once the command ends.
set -u
session=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

"$session" sh -c '
  echo "$DISPLAY" >"$1"
  xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id" || exit 2
  dunstctl is-paused >/dev/null || exit 3
  if [ -n "${QV_SNI_WATCHER:-}" ]; then
    dbus-send --session --print-reply --dest=org.kde.StatusNotifierWatcher /StatusNotifierWatcher \
      org.freedesktop.DBus.Properties.Get string:org.kde.StatusNotifierWatcher \
      string:IsStatusNotifierHostRegistered | grep -q "boolean true" || exit 4
  fi
  exit 7' sh "$out"
rc=$?
[ $rc -eq 7 ] || fail "the command inside ended with $rc, not 7"
display=$(cat "$out")
[ -n "$display" ] || fail "no display inside"
[ "$display" != "${DISPLAY:-}" ] || fail "the session used the caller's display"
for _ in 1 2 3 4 5 6 7 8 9 10; do
  xdpyinfo -display "$display" >/dev/null 2>&1 || break
  sleep 0.2
done
xdpyinfo -display "$display" >/dev/null 2>&1 && fail "the X server on $display outlived the session"
echo "ok: session on $display came and went"
