#!/usr/bin/env bash
# Installs what building, running and testing need on Debian: apt-get only for packages that
# are missing, and the page script's npm packages from its lock file.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtk-3-dev libwebkit2gtk-4.1-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
  libasio-dev libicu-dev libgtest-dev googletest librust-url-dev libarchive-dev
  openssl ca-certificates
)
if [ "${1:-}" = "--test" ]; then
  packages+=(xvfb xauth dbus dbus-x11 desktop-file-utils imagemagick xdotool libglib2.0-bin xclip x11-utils aria2 curl procps fonts-noto-cjk iproute2
    openbox xcompmgr)
fi
# The fuzz build only (scripts/fuzz.sh): clang with its libFuzzer and sanitizer runtimes.
if [ "${1:-}" = "--fuzz" ]; then
  packages+=(clang libclang-rt-dev)
fi
# The download benchmark's real server and other downloaders; never needed by the tests.
if [ "${1:-}" = "--bench" ]; then
  packages+=(nginx axel aria2 curl)
fi

missing=()
# Node.js may come from elsewhere than Debian (its own npm bundled): only the commands count.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The page script's build and tests read their npm packages from page/node_modules.
if [ ! -d page/node_modules ] || [ page/package-lock.json -nt page/node_modules/.package-lock.json ]; then
  (cd page && npm ci --no-audit --no-fund --loglevel=error)
fi
