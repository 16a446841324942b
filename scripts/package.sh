#!/usr/bin/env bash
# Builds the Debian package build-package/tovarindle_<version>_<arch>.deb from a normal
# (shipping) build. Install it with `apt install ./build-package/tovarindle_<version>_<arch>.deb`
# and remove it with `apt remove tovarindle` (or `dpkg -i` / `dpkg -r`).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
bash scripts/setup.sh
jobs="${TOVARINDLE_JOBS:-$(nproc)}"
# Every test seam off, whatever an earlier configuration of the folder said.
cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVARINDLE_TESTS=OFF \
  -DTOVARINDLE_BENCH=OFF -DTOVARINDLE_TEST_AUTOMATION=OFF -DTOVARINDLE_TRUST_STAGING_KEY=OFF >/dev/null
cmake --build build-package -j "$jobs" --target tovarindle_desktop
if ! (cd build-package && cpack -G DEB) >build-package/cpack.log 2>&1; then
  cat build-package/cpack.log >&2
  exit 1
fi
ls "$here"/build-package/tovarindle_*.deb
