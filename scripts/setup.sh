#!/usr/bin/env bash
# Installs every build and test dependency on Debian 12 (run as root). Idempotent.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  build-essential g++ cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libasio-dev nlohmann-json3-dev libhowardhinnant-date-dev libexpected-dev uuid-dev
  libsodium-dev zlib1g-dev libspng-dev libpng-dev libturbojpeg0-dev
  libcurl4-openssl-dev libssl-dev openssl libbrotli-dev brotli tzdata
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  xvfb xauth dbus openbox x11-utils xdotool
  chromium webkit2gtk-driver minisign
  python3 python3-dbus python3-gi
  desktop-file-utils appstream dpkg-dev
)

# One query for all of them: a second run must stay quick.
installed="$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null | awk '/ install ok installed$/ {print $1}' || true)"
missing=()
for p in "${packages[@]}"; do
  grep -qxF "$p" <<<"$installed" || missing+=("$p")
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

# The native build embeds the front end's build output (web/dist), so build it first: only
# when its inputs changed, and then only the files whose bytes changed are replaced, so that
# the native build embeds and relinks only for a real change.
if [ -f "$here/web/package.json" ] && [ -d "$here/web/node_modules" ]; then
  inputs="$(cd "$here" && find web/src web/index.html web/reminder.html web/vite.config.ts web/package.json \
    web/package-lock.json config/settings.env -type f -print0 | sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1)"
  stamp="$here/web/node_modules/.dist-stamp"
  if [ ! -f "$here/web/dist/index.html" ] || [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$inputs" ]; then
    out="$(mktemp -d)"
    (cd "$here/web" && npm run build --silent -- --logLevel warn --outDir "$out" --emptyOutDir)
    mkdir -p "$here/web/dist"
    (cd "$out" && find . -type f) | while IFS= read -r f; do
      if ! cmp -s "$out/$f" "$here/web/dist/$f"; then
        mkdir -p "$(dirname "$here/web/dist/$f")"
        cp "$out/$f" "$here/web/dist/$f"
      fi
    done
    (cd "$here/web/dist" && find . -type f) | while IFS= read -r f; do
      [ -e "$out/$f" ] || rm -f "$here/web/dist/$f"
    done
    rm -rf "$out"
    echo "$inputs" > "$stamp"
  fi
fi
