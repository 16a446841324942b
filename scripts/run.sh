#!/usr/bin/env bash
# Builds and starts Tovarindle; arguments are passed on to the application (for example
# --autostart). Ctrl+C ends it. A run with nothing changed rebuilds nothing.
set -euo pipefail
if [ "${1:-}" = "--virtual-session" ]; then
  # Inside the virtual display: a private session bus that says nothing (its daemon, and the
  # accessibility bus it starts for WebKit, write to /dev/null); the application keeps this
  # script's output (fds 3 and 4).
  shift
  exec 3>&1 4>&2
  exec dbus-run-session -- bash -c 'exec "$@" 1>&3 2>&4 3>&- 4>&-' run "$@" >/dev/null 2>&1
fi
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
build="$here/build-run"
exe="$build/tovarindle_desktop"
log="$build/run.log"
jobs="${TOVARINDLE_JOBS:-$(nproc)}"

echo "run: building build-run/tovarindle_desktop (a first build takes several minutes; its output goes to build-run/run.log)"
mkdir -p "$build"
if ! {
  bash scripts/setup.sh &&
    { [ -f "$build/build.ninja" ] ||
      cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVARINDLE_TESTS=OFF -DTOVARINDLE_BENCH=OFF; } &&
    cmake --build "$build" -j "$jobs" --target tovarindle_desktop
} >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "run: the build failed; the whole output is in $log" >&2
  exit 1
fi

command=("$exe" "$@")
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display found, so Tovarindle runs on a virtual display (Xvfb) where nothing can be seen; Ctrl+C ends it"
  # No one there uses accessibility: GTK leaves the accessibility bus alone.
  export NO_AT_BRIDGE=1
  command=(xvfb-run -a -s "-screen 0 1920x1080x24" bash "$here/scripts/run.sh" --virtual-session "${command[@]}")
else
  echo "run: starting Tovarindle${*:+ with $*}; Ctrl+C ends it"
fi

# The application runs in a process group of its own; Ctrl+C (or a signal to this script)
# is handed to that group, and the script ends with the application.
set -m
"${command[@]}" &
app=$!
trap 'kill -INT -- "-$app" 2>/dev/null || true' INT
trap 'kill -TERM -- "-$app" 2>/dev/null || true' TERM HUP
status=0
while true; do
  # (Quietly: the application's own output says why it ended.)
  wait "$app" 2>/dev/null && status=0 || status=$?
  # A trapped signal ends the wait early; wait again until the application has gone.
  kill -0 "$app" 2>/dev/null || break
done
exit "$status"
