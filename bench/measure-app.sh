#!/usr/bin/env bash
# Measures the running application (a test build with TOVARINDLE_TEST_AUTOMATION=ON, so the
# pages can be timed through WebKitWebDriver) on a virtual desktop, and then, in a virtual
# desktop of its own, the peer break reminder Workrave (installed from Debian when missing;
# --no-peer skips it), and prints both with the ratios.
# Usage: bench/measure-app.sh [build-dir] [measure_app.py options]   (default: build)
# About half an hour by default: for each, one idle minute, then five minutes of CPU; and
# two real reminders and 200 preview reminders in a row (--previews N, 0 skips them). Both run
# in a network namespace whose only device is its loopback (as root); the report's "network"
# says whether that could be made.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build}"
shift || true
[ -x "$build/tovarindle_desktop" ] || { echo "measure-app: $build/tovarindle_desktop is not built" >&2; exit 1; }
grep -q 'TOVARINDLE_TEST_AUTOMATION:BOOL=ON' "$build/CMakeCache.txt" ||
  { echo "measure-app: $build is not a test-automation build" >&2; exit 1; }
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
peer=1
for a in "$@"; do [ "$a" = "--no-peer" ] && peer=0; done
# The peer comes from Debian's packages, before the network goes.
[ "$peer" = 1 ] && python3 "$here/bench/measure_app.py" "$build/tovarindle_desktop" --install-peer
# The measured build reads no override, so it asks the built-in update feed at every start:
# it runs where only 127.0.0.1 can be reached.
network="only 127.0.0.1 (a network namespace of its own)"
isolated=(bash "$here/bench/loopback-only.sh")
if ! reason="$("${isolated[@]}" true 2>&1)"; then
  network="not isolated, the built-in addresses may be reached: $(echo "$reason" | tr '\n' ' ')"
  echo "measure-app: $network" >&2
  isolated=()
fi
"${isolated[@]}" bash "$here/scripts/virtual-desktop.sh" timeout -k 10 1800 python3 "$here/bench/measure_app.py" \
  "$build/tovarindle_desktop" "$@" --out "$out/app.json" >/dev/null
echo '{}' >"$out/peer.json"
if [ "$peer" = 1 ]; then
  "${isolated[@]}" bash "$here/scripts/virtual-desktop.sh" timeout -k 10 900 python3 "$here/bench/measure_app.py" \
    "$build/tovarindle_desktop" --peer-only "$@" --out "$out/peer.json" >/dev/null
fi
python3 - "$out/app.json" "$out/peer.json" "$network" <<'PY'
import json, sys
app = json.load(open(sys.argv[1]))
peer = json.load(open(sys.argv[2]))
report = dict(app, **peer, network=sys.argv[3])
ours, theirs = app["tovarindle"].get("autostart", {}), peer.get("workrave", {})
if "pss_mib" in theirs:
    report["ratios_tovarindle_to_workrave"] = {
        k: round(ours[k] / theirs[k], 3) if theirs.get(k) else None
        for k in ("pss_mib", "cpu_percent", "switches_per_s")}
print(json.dumps(report, indent=2))
PY
