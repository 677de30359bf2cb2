#!/usr/bin/env bash
# Builds the application and runs it against the bundled demo service: the service starts on
# loopback behind its proxy, with a test CA made here, and stops when the application quits.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh qiv-video-desktop

certs=/tmp/qiv-demo-certs
bash demo/make-ca.sh "$certs" >/dev/null
ready=$(mktemp -u /tmp/qiv-demo-ready.XXXXXX)
node demo/server.mjs --proxy-port 47300 --cert-dir "$certs" --ready-file "$ready" >/tmp/qiv-demo.log 2>&1 &
demo=$!
trap 'kill $demo 2>/dev/null || true; rm -f "$ready"' EXIT
for _ in $(seq 100); do [ -e "$ready" ] && break; sleep 0.1; done
[ -e "$ready" ] || { echo "the demo service did not start; see /tmp/qiv-demo.log" >&2; exit 1; }

# Register the application for this user, pointing at this build: its desktop entry for the
# deep-link scheme, and the session bus's service file that starts it for a link or a raise.
id=com.nadri.bemtaro.desktop
apps="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
services="${XDG_DATA_HOME:-$HOME/.local/share}/dbus-1/services"
mkdir -p "$apps" "$services"
sed "s|^Exec=.*|Exec=$PWD/build/qiv-video-desktop %u|" "packaging/$id.desktop" \
  >"$apps/$id.desktop" 2>/dev/null || true
printf '[D-BUS Service]\nName=%s\nExec=%s --gapplication-service\n' "$id" "$PWD/build/qiv-video-desktop" \
  >"$services/$id.service" 2>/dev/null || true
command -v update-desktop-database >/dev/null && update-desktop-database "$apps" 2>/dev/null || true
# Its icon, in the user's hicolor theme.
icons="${XDG_DATA_HOME:-$HOME/.local/share}/icons"
mkdir -p "$icons" && cp -r packaging/icons/hicolor "$icons/" 2>/dev/null || true

build/qiv-video-desktop
