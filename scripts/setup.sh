#!/usr/bin/env bash
# Installs every build and test dependency on Debian 12 (run as root). Idempotent.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  build-essential g++ cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libasio-dev nlohmann-json3-dev libhowardhinnant-date-dev libexpected-dev uuid-dev
  libsodium-dev zlib1g-dev libspng-dev libpng-dev libturbojpeg0-dev
  libcurl4-openssl-dev libbrotli-dev brotli tzdata
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  xvfb xauth dbus openbox xcompmgr x11-utils xdotool gir1.2-gtk-3.0
  chromium webkit2gtk-driver minisign
  python3 python3-dbus python3-gi
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing Debian packages (run as root to install): ${missing[*]}" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  # The machine's Node.js normally ships npm; fall back to Debian's.
  [ "$(id -u)" -eq 0 ] && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq nodejs npm >/dev/null
fi

if [ -f "$here/web/package-lock.json" ]; then
  stamp="$here/web/node_modules/.lock-stamp"
  sum="$(sha256sum "$here/web/package-lock.json" | cut -d' ' -f1)"
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$sum" ]; then
    (cd "$here/web" && npm ci --no-audit --no-fund --loglevel=error)
    echo "$sum" > "$stamp"
  fi
fi

# The native build embeds the front end's build output (web/dist), so build it first.
if [ -f "$here/web/package.json" ] && [ -d "$here/web/node_modules" ]; then
  (cd "$here/web" && npm run build --silent -- --logLevel warn)
fi
