#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a fixed time (not part of CI).
#   bash tests/fuzz/run.sh [seconds per target, default 60] [target...]
# Targets: json_reader feed_parser package_verifier pem_parser. Findings land in
# build-fuzz/findings/<target>/; the corpus grows in build-fuzz/corpus/<target>/.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$here"
seconds="${1:-60}"
shift || true
targets=("$@")
[ "${#targets[@]}" -gt 0 ] || targets=(json_reader feed_parser package_verifier pem_parser)

# clang and its libFuzzer runtime; the other build dependencies come from scripts/setup.sh.
need=()
command -v clang++ >/dev/null || need+=(clang)
ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || need+=(libclang-rt-dev)
if [ "${#need[@]}" -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "fuzz: missing Debian packages (run as root to install): ${need[*]}" >&2
    exit 1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVARINDLE_FUZZ=ON \
  -DTOVARINDLE_DESKTOP=OFF -DTOVARINDLE_TESTS=OFF -DTOVARINDLE_BENCH=OFF >/dev/null
cmake --build "$build" -j "${TOVARINDLE_JOBS:-3}" --target make_fuzz_seeds "${targets[@]/#/fuzz_}"

seeds="$build/seeds"
"$build/tests/fuzz/make_fuzz_seeds" "$seeds"
status=0
for t in "${targets[@]}"; do
  corpus="$build/corpus/$t"
  findings="$build/findings/$t"
  mkdir -p "$corpus" "$findings"
  echo "== fuzz_$t for ${seconds}s"
  if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      "$build/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=1048576 -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" "$seeds/$t" 2>"$build/fuzz_$t.log"; then
    echo "fuzz_$t found a fault: see $build/fuzz_$t.log and $findings/" >&2
    status=1
  fi
  grep -E "^stat::number_of_executed_units|^stat::peak_rss_mb" "$build/fuzz_$t.log" || true
done
exit "$status"
