#!/bin/bash
# Start-up time and memory of the application against the smallest WebKitGTK program that shows
# the same page (bench/minimal_webview.c), measured in the same run under one Xvfb, and the
# ratios of the two. Not a test: the numbers depend on the machine.
#
# A third program, "shape", is the minimal one with the application's three views (two empty
# ones sharing a web process, the page in its own): what the window's shape costs by itself, so
# the application's own share shows apart from it.
#
#   bench/startup_bench.sh [build-dir] [runs]
#
# The build folder (default build-bench) must hold a trace build of the application:
#   cmake -S . -B build-bench -G Ninja -DQIV_TRACE_CHANNEL=ON && ninja -C build-bench qiv-video-desktop
# The minimal program is compiled into the same folder. Each program runs `runs` times (default
# 5), alternating, after one uncounted warm-up run of each; medians count.
#
# Start time: from just before the program is launched to the moment its first finished load of
# the content view reaches this script ("qiv-trace: load finished main" for the application, the
# minimal program's own line for it). Both run the same way: a fresh HOME, their own D-Bus session.
# Memory: about two seconds after that load, the summed PSS of the program and every process
# below it (web, network and sandbox helper processes); the session bus itself is not counted.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$(cd "${1:-$root/build-bench}" && pwd)
runs=${2:-5}
settle=2
load_timeout=60
url=https://qiv.test/
host=qiv.test
proxy_port=47300
proxy=http://127.0.0.1:$proxy_port
cert_dir=/tmp/qiv-demo-certs
start_aim=1.1
memory_aim=1.2

app="$build/qiv-video-desktop"
minimal="$build/minimal_webview"
[ -x "$app" ] || { echo "no application at $app: build it with -DQIV_TRACE_CHANNEL=ON first" >&2; exit 1; }
case $runs in '' | *[!0-9]* | 0) echo "runs must be a positive number, not '$runs'" >&2; exit 1 ;; esac
for tool in Xvfb dbus-run-session setsid node perl curl pkg-config cc; do
  command -v "$tool" > /dev/null || { echo "$tool is needed" >&2; exit 1; }
done

# shellcheck disable=SC2046  # pkg-config prints several words on purpose
cc -O2 -Wall -Wextra -o "$minimal" "$here/minimal_webview.c" \
  $(pkg-config --cflags --libs webkit2gtk-4.1 gtk+-3.0)

work=$(mktemp -d "${TMPDIR:-/tmp}/qiv-startup-bench-XXXXXX")
demo_pid=""
xvfb_pid=""
run_pid=""      # the current program's session (dbus-run-session), leader of its own group
stamper_pid=""

# Every process below $1, deepest last (one ps snapshot).
descendants() {
  ps -e -o pid=,ppid= | awk -v root="$1" '
    { parent[$1] = $2; order[NR] = $1 }
    END {
      mark[root] = 1
      do {
        grew = 0
        for (i = 1; i <= NR; i++) {
          p = order[i]
          if (!(p in mark) && (parent[p] in mark)) { mark[p] = 1; grew = 1; print p }
        }
      } while (grew)
    }'
}

stop_run() {
  [ -n "$run_pid" ] || return 0
  local stray
  stray=$(descendants "$run_pid")
  kill -TERM -- "-$run_pid" 2> /dev/null || true
  # Sandboxed helpers may sit in sessions of their own: end them by their ids.
  # shellcheck disable=SC2086
  [ -z "$stray" ] || kill -TERM $stray 2> /dev/null || true
  for _ in $(seq 50); do
    kill -0 -- "-$run_pid" 2> /dev/null || break
    sleep 0.1
  done
  kill -KILL -- "-$run_pid" 2> /dev/null || true
  # shellcheck disable=SC2086
  [ -z "$stray" ] || kill -KILL $stray 2> /dev/null || true
  wait "$run_pid" 2> /dev/null || true
  run_pid=""
  if [ -n "$stamper_pid" ]; then
    kill "$stamper_pid" 2> /dev/null || true
    wait "$stamper_pid" 2> /dev/null || true
    stamper_pid=""
  fi
}

cleanup() {
  stop_run
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2> /dev/null || true
    wait "$xvfb_pid" 2> /dev/null || true
  fi
  if [ -n "$demo_pid" ]; then
    kill "$demo_pid" 2> /dev/null || true
    wait "$demo_pid" 2> /dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

page_reachable() {
  curl -s -o /dev/null -m 5 -w '%{http_code}' -x "$proxy" --cacert "$cert_dir/ca.pem" "$url" 2> /dev/null |
    grep -q '^[23]'
}

# The demo service: the application's test build reaches it on a fixed proxy port.
if (exec 3<> "/dev/tcp/127.0.0.1/$proxy_port") 2> /dev/null; then
  page_reachable || { echo "port $proxy_port is taken by something that does not serve $url" >&2; exit 1; }
  echo "using the demo service already listening on port $proxy_port"
else
  node "$root/demo/server.mjs" --proxy-port "$proxy_port" --cert-dir "$cert_dir" \
    --ready-file "$work/demo-ready.json" > "$work/demo.log" 2>&1 &
  demo_pid=$!
  for _ in $(seq 150); do
    [ -s "$work/demo-ready.json" ] && break
    kill -0 "$demo_pid" 2> /dev/null || break
    sleep 0.1
  done
  [ -s "$work/demo-ready.json" ] || { echo "the demo service did not start:" >&2; cat "$work/demo.log" >&2; exit 1; }
  page_reachable || { echo "the demo service does not serve $url" >&2; exit 1; }
fi
[ -r "$cert_dir/server.pem" ] || { echo "no demo server certificate at $cert_dir/server.pem" >&2; exit 1; }

# Xvfb picks a free display itself and names it on the descriptor.
Xvfb -displayfd 3 -screen 0 1400x900x24 -nolisten tcp -noreset 3> "$work/display" 2> "$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
[ -s "$work/display" ] || { echo "Xvfb did not start:" >&2; cat "$work/xvfb.log" >&2; exit 1; }
display=:$(head -n1 "$work/display")

# Summed PSS in KiB of the given processes (ones that are gone count nothing).
pss_kib() {
  local total=0 pid kib
  for pid in "$@"; do
    kib=$(awk '/^Pss:/ { print $2 }' "/proc/$pid/smaps_rollup" 2> /dev/null) || kib=""
    total=$((total + ${kib:-0}))
  done
  echo "$total"
}

# One run of program $1 ("app", "minimal" or "shape"): appends "seconds kib" to $work/$1.results and
# leaves a per-process breakdown in $work/$1.processes.
run_once() {
  local kind=$1 dir home log fifo line t0 t1 pid prog=""
  # A folder per run: a log left by the previous run must never be read as this one's.
  dir=$(mktemp -d "$work/$kind-XXXXXX")
  home="$dir/home"
  mkdir -p "$home"
  mkdir -m 700 "$home/run"
  log="$dir/output.log"
  fifo="$dir/output.fifo"
  : > "$log"
  mkfifo "$fifo"
  # Each output line is stamped when it arrives; read-write open so neither side waits for the other.
  perl -MTime::HiRes=time -ne '$| = 1; printf "%.6f %s", time, $_' 0<> "$fifo" > "$log" &
  stamper_pid=$!
  local -a cmd
  if [ "$kind" = app ]; then
    cmd=("$app")
    line='qiv-trace: load finished main'
  else
    cmd=("$minimal" "$url" "$proxy" "$cert_dir/server.pem" "$host")
    [ "$kind" = minimal ] || cmd+=(--three-views)
    line='minimal-webview: load finished'
  fi
  t0=$EPOCHREALTIME
  env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME -u WAYLAND_DISPLAY \
    -u DBUS_SESSION_BUS_ADDRESS HOME="$home" XDG_RUNTIME_DIR="$home/run" DISPLAY="$display" \
    GDK_BACKEND=x11 WEBKIT_DISABLE_DMABUF_RENDERER=1 LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1 \
    setsid dbus-run-session -- "${cmd[@]}" > "$fifo" 2>&1 < /dev/null &
  run_pid=$!
  t1=""
  local deadline=$((SECONDS + load_timeout))
  while [ -z "$t1" ]; do
    t1=$(awk -v want="$line" 'index($0, " " want) == length($1) + 1 { print $1; exit }' "$log")
    [ -n "$t1" ] && break
    if ! kill -0 "$run_pid" 2> /dev/null || [ "$SECONDS" -ge "$deadline" ]; then
      echo "$kind: no \"$line\" within ${load_timeout}s; its output:" >&2
      tail -n 30 "$log" >&2
      exit 1
    fi
    sleep 0.05
  done
  sleep "$settle"
  # The program is the session's child that is not the bus.
  for pid in $(ps -o pid= --ppid "$run_pid"); do
    [ "$(cat "/proc/$pid/comm" 2> /dev/null)" = dbus-daemon ] || prog=$pid
  done
  [ -n "$prog" ] || { echo "$kind: the program is gone" >&2; tail -n 30 "$log" >&2; exit 1; }
  local -a tree
  mapfile -t tree < <(echo "$prog"; descendants "$prog")
  local kib
  kib=$(pss_kib "${tree[@]}")
  : > "$work/$kind.processes"
  for pid in "${tree[@]}"; do
    printf '%s %s\n' "$(cat "/proc/$pid/comm" 2> /dev/null || echo gone)" "$(pss_kib "$pid")" \
      >> "$work/$kind.processes"
  done
  stop_run
  rm -rf "$home"
  awk -v a="$t0" -v b="$t1" -v k="$kib" 'BEGIN { printf "%.3f %d\n", b - a, k }' >> "$work/$kind.results"
}

median() {  # of column $2 in file $1
  awk -v c="$2" '{ print $c }' "$1" | sort -g |
    awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}
spread() {  # min-max of column $2 in file $1, divided by $3
  awk -v c="$2" -v d="$3" 'NR == 1 || $c < lo { lo = $c } NR == 1 || $c > hi { hi = $c }
    END { printf "%.3g-%.3g", lo / d, hi / d }' "$1"
}

echo "display $display, $runs runs each after a warm-up, ${settle}s settle before memory"
kinds=(app minimal shape)
for kind in "${kinds[@]}"; do run_once "$kind"; done
for kind in "${kinds[@]}"; do : > "$work/$kind.results"; done
for i in $(seq "$runs"); do
  # Turn the order by one place each run so none always inherits the warmer caches.
  order=("${kinds[@]:i%3}" "${kinds[@]:0:i%3}")
  for kind in "${order[@]}"; do
    run_once "$kind"
    read -r s k < <(tail -n1 "$work/$kind.results")
    printf 'run %d %-8s start %6.3f s  memory %7.1f MiB\n' "$i" "$kind" "$s" "$(awk -v k="$k" 'BEGIN { print k / 1024 }')"
  done
done

app_start=$(median "$work/app.results" 1)
min_start=$(median "$work/minimal.results" 1)
app_mem=$(median "$work/app.results" 2)
min_mem=$(median "$work/minimal.results" 2)
shape_start=$(median "$work/shape.results" 1)
shape_mem=$(median "$work/shape.results" 2)

echo
echo "processes of the last run, PSS in MiB:"
for kind in "${kinds[@]}"; do
  sort -k2,2nr "$work/$kind.processes" |
    awk -v kind="$kind" '{ line = line sprintf("  %s %.1f", $1, $2 / 1024); total += $2 }
      END { printf "  %-8s%s  (total %.1f)\n", kind, line, total / 1024 }'
done

echo
awk -v as="$app_start" -v ms="$min_start" -v am="$app_mem" -v mm="$min_mem" \
  -v ss="$shape_start" -v sm="$shape_mem" -v sa="$start_aim" -v ma="$memory_aim" 'BEGIN {
    printf "%-22s %12s %12s %8s %8s %12s %14s %14s\n", "median", "application", "minimal", "ratio", "aim", "shape", "shape/minimal", "app/shape"
    rs = as / ms; rm = am / mm
    printf "%-22s %12.3f %12.3f %7.2fx %7s  %-4s %8.3f %13.2fx %13.2fx\n", "start to page (s)", as, ms, rs, "<=" sa "x", (rs <= sa ? "ok" : "over"), ss, ss / ms, as / ss
    printf "%-22s %12.1f %12.1f %7.2fx %7s  %-4s %8.1f %13.2fx %13.2fx\n", "memory, PSS (MiB)", am / 1024, mm / 1024, rm, "<=" ma "x", (rm <= ma ? "ok" : "over"), sm / 1024, sm / mm, am / sm
  }'
echo "spread (min-max): start application $(spread "$work/app.results" 1 1) s," \
  "minimal $(spread "$work/minimal.results" 1 1) s, shape $(spread "$work/shape.results" 1 1) s;" \
  "memory application $(spread "$work/app.results" 2 1024) MiB, minimal" \
  "$(spread "$work/minimal.results" 2 1024) MiB, shape $(spread "$work/shape.results" 2 1024) MiB"
