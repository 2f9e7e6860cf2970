#!/usr/bin/env bash
# Runs a command inside a desktop of its own: an Xvfb X server on a free
# display, the openbox window manager with the test configuration, and a
# private D-Bus session bus. The command's exit status is the script's.
#   scripts/with-desktop.sh [--no-wm] CMD ARGS...
# The display is in $DISPLAY, the bus in $DBUS_SESSION_BUS_ADDRESS, and
# XDG_SESSION_TYPE says x11; every process started here ends with the script.
# The desktop has a runtime folder of its own ($XDG_RUNTIME_DIR): the services
# of its bus put their sockets there (the accessibility bus's, which the tests
# read the page through), and two desktops that ran at the same time would
# take each other's.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
wm=1
if [[ "${1:-}" == "--no-wm" ]]; then wm=0; shift; fi

if [[ -z "${NALVO_IN_DESKTOP:-}" ]]; then
  export NALVO_IN_DESKTOP=1
  XDG_RUNTIME_DIR="$(mktemp -d)"
  export XDG_RUNTIME_DIR
  # The runtime folder outlives the bus: its services (the document portal
  # mounts a file system there) let go of it only once the bus is gone.
  dbus-run-session -- bash "$0" $([[ $wm == 0 ]] && echo --no-wm) "$@" <&0 &
  session=$!
  trap 'kill -TERM "$session" 2>/dev/null' TERM INT HUP
  rc=0
  while :; do
    wait "$session" && rc=0 || rc=$?
    kill -0 "$session" 2>/dev/null || break
  done
  for _ in $(seq 50); do rm -rf "$XDG_RUNTIME_DIR" 2>/dev/null && break; sleep 0.1; done
  exit "$rc"
fi

# Xvfb picks a free display number itself and writes it once it listens, so
# several of these desktops can start at the same moment without meeting.
state="$(mktemp -d)"
Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp -noreset >/dev/null 2>&1 5>"$state/display" &
xvfb=$!
pids=("$xvfb")
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$state"
}
trap cleanup EXIT
for _ in $(seq 200); do [[ -s "$state/display" ]] && break; sleep 0.05; done
[[ -s "$state/display" ]] || { echo "with-desktop: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$state/display")"
# An X11 session, whatever session the script was started from.
export XDG_SESSION_TYPE=x11
unset WAYLAND_DISPLAY
for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.05; done
xdpyinfo >/dev/null 2>&1 || { echo "with-desktop: Xvfb did not start on $DISPLAY" >&2; exit 1; }
if [[ $wm == 1 ]]; then
  openbox --config-file "$here/openbox-test.xml" >/dev/null 2>&1 &
  pids+=($!)
  # openbox owns the WM_S0 selection once it manages the screen.
  for _ in $(seq 100); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break; sleep 0.05; done
fi
set +e
"$@"
rc=$?
exit $rc
