#!/usr/bin/env bash
# Runs a command inside a Wayland session of its own: weston (its X11 backend,
# drawing into an Xvfb of its own) with Xwayland, and a private D-Bus session
# bus. The command's exit status is the script's.
#   scripts/with-wayland.sh CMD ARGS...
# For the command: WAYLAND_DISPLAY names weston's socket, DISPLAY is
# Xwayland's, XDG_SESSION_TYPE says wayland, and NALVO_SCREEN_DISPLAY is the
# Xvfb that shows weston's whole screen (for screenshots of the session).
# Every process started here ends with the script.
set -euo pipefail
if [[ -z "${NALVO_IN_WAYLAND:-}" ]]; then
  export NALVO_IN_WAYLAND=1
  # The session's runtime folder (weston's socket, the accessibility bus), its
  # own, for the bus's services too.
  XDG_RUNTIME_DIR="$(mktemp -d)"
  export XDG_RUNTIME_DIR
  trap 'rm -rf "$XDG_RUNTIME_DIR"' EXIT
  set +e
  dbus-run-session -- bash "$0" "$@"
  exit $?
fi

state="$(mktemp -d)"
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$state"
}
trap cleanup EXIT

Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp -noreset >/dev/null 2>&1 5>"$state/display" &
pids+=($!)
for _ in $(seq 200); do [[ -s "$state/display" ]] && break; sleep 0.05; done
[[ -s "$state/display" ]] || { echo "with-wayland: Xvfb did not start" >&2; exit 1; }
export NALVO_SCREEN_DISPLAY=":$(head -n1 "$state/display")"

unset WAYLAND_DISPLAY
DISPLAY="$NALVO_SCREEN_DISPLAY" weston --backend=x11-backend.so --use-pixman --width=1280 --height=800 --xwayland \
  --socket=wayland-nalvo --idle-time=0 --log="$state/weston.log" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 200); do grep -q "xserver listening on display" "$state/weston.log" 2>/dev/null && break; sleep 0.05; done
xwayland="$(grep -o 'xserver listening on display :[0-9]*' "$state/weston.log" | awk '{print $5}')"
[[ -n "$xwayland" ]] || { echo "with-wayland: weston did not start Xwayland" >&2; cat "$state/weston.log" >&2; exit 1; }
export DISPLAY="$xwayland" WAYLAND_DISPLAY=wayland-nalvo XDG_SESSION_TYPE=wayland
# Xwayland starts with its first client.
for _ in $(seq 200); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.05; done
xdpyinfo >/dev/null 2>&1 || { echo "with-wayland: Xwayland did not start on $DISPLAY" >&2; exit 1; }
set +e
"$@"
rc=$?
exit $rc
