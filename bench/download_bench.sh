#!/bin/bash
# Downloads one file over loopback HTTPS with the transfer engine (one, four and eight
# connections) and with curl and aria2c in the same run, and prints throughput, the ratio to
# the reference tool, CPU seconds per GiB and peak memory. Not a test: the numbers depend on
# the machine.
#
#   bench/download_bench.sh [build-dir] [size-in-MiB] [repetitions]
#
# Each tool runs `repetitions` times (default 3) and its fastest run counts: first touches of
# fresh memory on a virtual machine make single runs noisy.
#
# The build folder must hold download_cli and download_test_server (they build with the tests).
set -eu

build=${1:-$(dirname "$0")/../build-test}
size_mib=${2:-1024}
reps=${3:-3}
cli="$build/download_cli"
server="$build/download_test_server"
[ -x "$cli" ] && [ -x "$server" ] || { echo "build download_cli and download_test_server first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/qiv-bench-XXXXXX")
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

size=$((size_mib * 1024 * 1024))
"$server" --size "$size" --ca-out "$work/ca.pem" > "$work/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 600); do
  [ -s "$work/server.out" ] && break
  sleep 0.1
done
read -r _ port _ expected < "$work/server.out"
url="https://files.test/big.bin"
connect="files.test:443:127.0.0.1:$port"

results=()
now() { date +%s.%N; }
# run <label> <command...>: downloads into $work/out/big.bin $reps times and keeps the fastest
# run, timing the download and then the sync that makes the file durable (the engine syncs
# before its final rename; curl and aria2c do not), and checks the digest every time. Earlier
# files are synced away first so one run's writeback does not slow the next.
run() {
  local label=$1
  shift
  local best=""
  for _ in $(seq "$reps"); do
    rm -rf "$work/out"
    mkdir -p "$work/out"
    sync
    /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" > "$work/run.log" 2>&1 ||
      { echo "$label failed:" >&2; cat "$work/run.log" >&2; exit 1; }
    local before after actual wall user sys rss_kib durable
    before=$(now)
    sync --data "$work/out/big.bin"
    after=$(now)
    actual=$(sha256sum "$work/out/big.bin" | cut -d' ' -f1)
    [ "$actual" = "$expected" ] || { echo "$label wrote a wrong file" >&2; exit 1; }
    read -r wall user sys rss_kib < "$work/time"
    durable=$(awk -v w="$wall" -v a="$before" -v b="$after" 'BEGIN { printf "%.2f", w + b - a }')
    if [ -z "$best" ] || awk -v d="$durable" -v b="${best##* }" 'BEGIN { exit !(d < b) }'; then
      best="$label $wall $user $sys $rss_kib $durable"
    fi
  done
  results+=("$best")
}

engine=("$cli" --url "$url" --out "$work/out/big.bin" --ca "$work/ca.pem" --connect-to "$connect")
aria=(aria2c -k 1M --file-allocation=falloc --ca-certificate="$work/ca.pem"
      --console-log-level=warn --summary-interval=0 --download-result=hide
      -d "$work/out" -o big.bin "https://127.0.0.1:$port/big.bin")

run "curl" curl -sS --cacert "$work/ca.pem" --connect-to "$connect" -o "$work/out/big.bin" "$url"
run "engine-1" "${engine[@]}" --threads 1
run "aria2c-4" "${aria[@]}" -x 4 -s 4
run "engine-4" "${engine[@]}" --threads 4
run "aria2c-8" "${aria[@]}" -x 8 -s 8
run "engine-8" "${engine[@]}" --threads 8

gib=$(awk -v b="$size" 'BEGIN { print b / 1073741824 }')
printf "%-10s %8s %8s %8s %16s %10s %9s\n" tool seconds durable "MiB/s" "vs reference" "CPU s/GiB" "peak MiB"
for r in "${results[@]}"; do
  set -- $r
  label=$1 wall=$2 user=$3 sys=$4 rss=$5 durable=$6
  case $label in
    engine-1) ref=curl ;;
    engine-4) ref=aria2c-4 ;;
    engine-8) ref=aria2c-8 ;;
    *) ref="" ;;
  esac
  ratio="-"
  if [ -n "$ref" ]; then
    for q in "${results[@]}"; do
      set -- $q
      # Throughput ratio on the durable times: every file counted once it is on disk.
      [ "$1" = "$ref" ] && ratio=$(awk -v a="$6" -v b="$durable" -v r="$ref" \
        'BEGIN { printf "%.2fx %s", a / b, r }')
    done
  fi
  awk -v l="$label" -v w="$wall" -v d="$durable" -v u="$user" -v s="$sys" -v m="$rss" \
      -v mib="$size_mib" -v g="$gib" -v r="$ratio" \
    'BEGIN { printf "%-10s %8.2f %8.2f %8.0f %16s %10.2f %9.1f\n", l, w, d, mib / d, r, (u + s) / g, m / 1024 }'
done
