#!/usr/bin/env bash
# Runs a command in a network namespace of its own whose only device is its loopback, so
# nothing it starts can reach an address outside the machine. Needs root.
# Usage: bench/loopback-only.sh COMMAND [ARGS...]
set -euo pipefail
if [ "${1:-}" = "--inside" ]; then
  shift
  ip link set lo up
  exec "$@"
fi
exec unshare --net -- bash "${BASH_SOURCE[0]}" --inside "$@"
