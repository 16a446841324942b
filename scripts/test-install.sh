#!/usr/bin/env bash
# Checks `cmake --install` and the Debian package of a build in temporary folders; never
# installs into the machine itself.
# Usage: scripts/test-install.sh [build-dir]   (default: build)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build}"
[ -x "$build/tovarindle_desktop" ] || { echo "test-install: $build/tovarindle_desktop is not built" >&2; exit 1; }
exec timeout -k 10 600 python3 "$here/tests/install/check_install.py" "$build"
