#!/usr/bin/env bash
# Measures the running application (a test build with TOVARINDLE_TEST_AUTOMATION=ON, so the
# page can be timed through WebKitWebDriver) on a virtual desktop.
# Usage: bench/measure-app.sh [build-dir] [measure_app.py options]   (default: build)
# About seven minutes by default: one idle minute, then five minutes of CPU.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build}"
shift || true
[ -x "$build/tovarindle_desktop" ] || { echo "measure-app: $build/tovarindle_desktop is not built" >&2; exit 1; }
grep -q 'TOVARINDLE_TEST_AUTOMATION:BOOL=ON' "$build/CMakeCache.txt" ||
  { echo "measure-app: $build is not a test-automation build" >&2; exit 1; }
exec bash "$here/scripts/virtual-desktop.sh" timeout -k 10 900 python3 "$here/bench/measure_app.py" \
  "$build/tovarindle_desktop" "$@"
