#!/usr/bin/env bash
# End-to-end run of the real application (a test build with TOVARINDLE_TEST_AUTOMATION=ON)
# installed into a temporary prefix, on a virtual desktop, driven through WebKitWebDriver.
# Bounded in time; every process it starts is ended.
# Usage: scripts/test-e2e.sh [build-dir]   (default: build)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build}"
[ -x "$build/tovarindle_desktop" ] || { echo "test-e2e: $build/tovarindle_desktop is not built" >&2; exit 1; }
command -v WebKitWebDriver >/dev/null || { echo "test-e2e: WebKitWebDriver (webkit2gtk-driver) is missing" >&2; exit 1; }
grep -q 'TOVARINDLE_TEST_AUTOMATION:BOOL=ON' "$build/CMakeCache.txt" ||
  { echo "test-e2e: $build is not a test-automation build (-DTOVARINDLE_TEST_AUTOMATION=ON)" >&2; exit 1; }
# The run drives the executable as `cmake --install` places it, in a temporary prefix.
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
# The update road serves its feed and release with the loopback service of the build.
export TOVARINDLE_E2E_LOOPBACK_SERVICE="$build/tests/tv_loopback_service"
[ -x "$TOVARINDLE_E2E_LOOPBACK_SERVICE" ] || { echo "test-e2e: $TOVARINDLE_E2E_LOOPBACK_SERVICE is not built" >&2; exit 1; }
# The frame reader of the panel's frame checks.
export TOVARINDLE_E2E_FRAME_PROBE="$build/tests/tv_frame_probe"
[ -x "$TOVARINDLE_E2E_FRAME_PROBE" ] || { echo "test-e2e: $TOVARINDLE_E2E_FRAME_PROBE is not built" >&2; exit 1; }
command -v minisign >/dev/null || { echo "test-e2e: minisign is missing" >&2; exit 1; }
bash "$here/scripts/virtual-desktop.sh" timeout -k 10 1800 python3 "$here/tests/e2e/drive_app.py" "$prefix/bin/tovarindle"
