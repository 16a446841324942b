#!/usr/bin/env bash
# Measures the running application (a test build with TOVARINDLE_TEST_AUTOMATION=ON, so the
# page can be timed through WebKitWebDriver) on a virtual display with a private session bus.
# Usage: bench/measure-app.sh [build-dir] [measure_app.py options]   (default: build)
# About seven minutes by default: one idle minute, then five minutes of CPU.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ "${1:-}" = "--inside" ]; then
  shift
  openbox --sm-disable >/dev/null 2>&1 &
  wm=$!
  trap 'kill "$wm" 2>/dev/null || true' EXIT
  for _ in $(seq 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
    sleep 0.05
  done
  timeout -k 10 900 python3 "$here/bench/measure_app.py" "$@"
  exit $?
fi

build="${1:-$here/build}"
shift || true
[ -x "$build/tovarindle_desktop" ] || { echo "measure-app: $build/tovarindle_desktop is not built" >&2; exit 1; }
grep -q 'TOVARINDLE_TEST_AUTOMATION:BOOL=ON' "$build/CMakeCache.txt" ||
  { echo "measure-app: $build is not a test-automation build" >&2; exit 1; }

runtime="$(mktemp -d)"
chmod 700 "$runtime"
trap 'rm -rf "$runtime"' EXIT
export XDG_RUNTIME_DIR="$runtime" NO_AT_BRIDGE=1 GDK_BACKEND=x11
unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY
dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" bash "$here/bench/measure-app.sh" --inside \
  "$build/tovarindle_desktop" "$@"
