#!/bin/bash
# Memory over a long session: the application through N searches from its toolbar (Ctrl+K, a
# query, Return, Escape) and N openings and closings of its downloads panel, and the minimal
# WebKitGTK program (bench/minimal_webview.c, one view and the window's three-view shape) through
# the same search pages, each in a fresh home under one Xvfb against the demo service. Prints the
# PSS of every process of each program after 10 and after N, with the growth per 100. Not a
# test: the numbers depend on the machine.
#
#   bench/soak_bench.sh [build-dir] [pages] [surfaces]     # defaults: build-bench, 500, 500
#
# The build folder must hold a trace build of the application (-DQIV_TRACE_CHANNEL=ON); the
# minimal program is compiled into it. The demo service binds its fixed port 47300: run the
# benchmark in a network namespace of its own when anything else may use that port:
#   unshare -n bash -c 'ip link set lo up && bench/soak_bench.sh build-test 500 500'
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$(cd "${1:-$root/build-bench}" && pwd)
pages=${2:-500}
surfaces=${3:-500}
app="$build/qiv-video-desktop"
minimal="$build/minimal_webview"

[ -x "$app" ] || { echo "no application at $app: build it with -DQIV_TRACE_CHANNEL=ON first" >&2; exit 1; }
for n in "$pages" "$surfaces"; do
  case $n in '' | *[!0-9]*) echo "counts must be numbers, not '$n'" >&2; exit 1 ;; esac
  # The first measure is taken after 10.
  if [ "$n" -ne 0 ] && [ "$n" -le 10 ]; then echo "counts must be above 10, or 0 to skip" >&2; exit 1; fi
done
for tool in Xvfb dbus-run-session xdotool node pkg-config cc; do
  command -v "$tool" > /dev/null || { echo "$tool is needed" >&2; exit 1; }
done
if (exec 3<> /dev/tcp/127.0.0.1/47300) 2> /dev/null; then
  echo "port 47300 is taken: run the benchmark in a network namespace of its own (see above)" >&2
  exit 1
fi

# shellcheck disable=SC2046  # pkg-config prints several words on purpose
cc -O2 -Wall -Wextra -o "$minimal" "$here/minimal_webview.c" \
  $(pkg-config --cflags --libs webkit2gtk-4.1 gtk+-3.0)

exec node "$here/soak.mjs" "$app" "$minimal" "$pages" "$surfaces"
