#!/usr/bin/env bash
# Runs the desktop tests (real GTK and WebKit) on a virtual display with a private session bus
# and a window manager, so keyboard focus and stacking behave as on a desktop.
# Usage: scripts/test-desktop.sh [build-dir]   (default: build)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ "${1:-}" = "--inside" ]; then
  # On the virtual display: a window manager, then the tests.
  openbox --sm-disable >/dev/null 2>&1 &
  wm=$!
  # Wait (bounded) until the window manager has announced itself.
  for _ in $(seq 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
    sleep 0.05
  done
  rc=0
  # One at a time: the tests share the display, and focus checks must not race.
  ctest --test-dir "$2" -L desktop -j 1 --timeout 120 --output-on-failure || rc=$?
  kill "$wm" 2>/dev/null || true
  exit "$rc"
fi

build="${1:-$here/build}"
[ -x "$build/tests/test_desktop" ] || { echo "test-desktop: $build/tests/test_desktop is not built" >&2; exit 1; }

runtime="$(mktemp -d)"
chmod 700 "$runtime"
trap 'rm -rf "$runtime"' EXIT
export XDG_RUNTIME_DIR="$runtime" NO_AT_BRIDGE=1 GDK_BACKEND=x11
unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY

dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" bash "$here/scripts/test-desktop.sh" --inside "$build"

# The real application end to end, in builds that allow page automation.
if [ -x "$build/tovarindle_desktop" ] && grep -q 'TOVARINDLE_TEST_AUTOMATION:BOOL=ON' "$build/CMakeCache.txt"; then
  bash "$here/scripts/test-e2e.sh" "$build"
fi
