#!/usr/bin/env bash
# End-to-end run of the real application (a test build with TOVARINDLE_TEST_AUTOMATION=ON)
# on a virtual display with a private session bus and a window manager, driven through
# WebKitWebDriver. Bounded in time; every process it starts is ended.
# Usage: scripts/test-e2e.sh [build-dir]   (default: build)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ "${1:-}" = "--inside" ]; then
  openbox --sm-disable >/dev/null 2>&1 &
  wm=$!
  trap 'kill "$wm" 2>/dev/null || true' EXIT
  for _ in $(seq 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
    sleep 0.05
  done
  timeout -k 10 240 python3 "$here/tests/e2e/drive_app.py" "$2/tovarindle_desktop"
  exit $?
fi

build="${1:-$here/build}"
[ -x "$build/tovarindle_desktop" ] || { echo "test-e2e: $build/tovarindle_desktop is not built" >&2; exit 1; }
command -v WebKitWebDriver >/dev/null || { echo "test-e2e: WebKitWebDriver (webkit2gtk-driver) is missing" >&2; exit 1; }
grep -q 'TOVARINDLE_TEST_AUTOMATION:BOOL=ON' "$build/CMakeCache.txt" ||
  { echo "test-e2e: $build is not a test-automation build (-DTOVARINDLE_TEST_AUTOMATION=ON)" >&2; exit 1; }

runtime="$(mktemp -d)"
chmod 700 "$runtime"
trap 'rm -rf "$runtime"' EXIT
export XDG_RUNTIME_DIR="$runtime" NO_AT_BRIDGE=1 GDK_BACKEND=x11
unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY

dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" bash "$here/scripts/test-e2e.sh" --inside "$build"
