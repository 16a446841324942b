#!/usr/bin/env bash
# Runs the desktop tests (real GTK and WebKit) on a virtual display with a private session bus
# and a window manager, so keyboard focus and stacking behave as on a desktop.
# Usage: scripts/test-desktop.sh [build-dir]   (default: build)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build}"
[ -x "$build/tests/test_desktop" ] || { echo "test-desktop: $build/tests/test_desktop is not built" >&2; exit 1; }

# One at a time: the tests share the display, and focus checks must not race.
bash "$here/scripts/virtual-desktop.sh" ctest --test-dir "$build" -L desktop -j 1 --timeout 120 --output-on-failure

# The real application end to end, in builds that allow page automation.
if [ -x "$build/tovarindle_desktop" ] && grep -q 'TOVARINDLE_TEST_AUTOMATION:BOOL=ON' "$build/CMakeCache.txt"; then
  bash "$here/scripts/test-e2e.sh" "$build"
fi
