#!/usr/bin/env bash
# Builds everything and runs every test: C++ (plain and under ASan+UBSan), front end, install
# and package, desktop.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
bash scripts/setup.sh

jobs="${TOVARINDLE_JOBS:-$(nproc)}"
export CTEST_OUTPUT_ON_FAILURE=1

echo "== build (release with debug info)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVARINDLE_TEST_AUTOMATION=ON >/dev/null
cmake --build build -j "$jobs"

echo "== C++ tests"
ctest --test-dir build -L core -j "$jobs" --timeout 300

echo "== C++ tests under AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOVARINDLE_SANITIZE=ON \
  -DTOVARINDLE_DESKTOP=OFF -DTOVARINDLE_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -L core -j "$jobs" --timeout 600

if [ -f web/package.json ]; then
  echo "== front-end tests"
  (cd web && npm test --silent)
fi

echo "== install and package (temporary folders only)"
bash scripts/test-install.sh build

if [ -x scripts/test-desktop.sh ]; then
  echo "== desktop tests (virtual display)"
  bash scripts/test-desktop.sh
fi
