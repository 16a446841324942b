#!/usr/bin/env bash
# Builds and starts Tovarindle; arguments are passed on to the application.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
bash scripts/setup.sh
cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVARINDLE_TESTS=OFF -DTOVARINDLE_BENCH=OFF >/dev/null
cmake --build build-run -j "$(nproc)" --target tovarindle_desktop
exe="$here/build-run/tovarindle_desktop"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display found; starting Tovarindle under a virtual display (Xvfb)" >&2
  exec xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- "$exe" "$@"
fi
exec "$exe" "$@"
