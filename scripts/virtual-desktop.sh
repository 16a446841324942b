#!/usr/bin/env bash
# Runs a command on a virtual display (Xvfb) with a private session bus, a private runtime
# folder and a window manager, so stacking and focus behave as on a desktop.
# Usage: scripts/virtual-desktop.sh COMMAND [ARGS...]
set -euo pipefail
if [ "${1:-}" = "--inside" ]; then
  shift
  openbox --sm-disable >/dev/null 2>&1 &
  wm=$!
  trap 'kill "$wm" 2>/dev/null || true' EXIT
  # Wait (bounded) until the window manager has announced itself.
  for _ in $(seq 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
    sleep 0.05
  done
  "$@"
  exit $?
fi

runtime="$(mktemp -d)"
chmod 700 "$runtime"
trap 'rm -rf "$runtime"' EXIT
export XDG_RUNTIME_DIR="$runtime" NO_AT_BRIDGE=1 GDK_BACKEND=x11
unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY
dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" bash "${BASH_SOURCE[0]}" --inside "$@"
