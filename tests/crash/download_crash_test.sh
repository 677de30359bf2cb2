#!/bin/bash
# Kills the download driver with SIGKILL at random points of segmented downloads and restarts
# it until the file is complete. After every kill, each resume record left behind may claim
# only bytes that are really in the part file, and no killed run may leave a wrong file at
# the destination; every finished file must match the served one, and restarts must resume.
#
#   download_crash_test.sh <download_cli> <download_test_server>
set -u

cli=$1
server=$2
work=$(mktemp -d /tmp/qiv-crash-XXXXXX)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

size=$((96 * 1024 * 1024))
# Paced so a whole download takes a second or two and the kills land all over it.
"$server" --size "$size" --rate 16000000 --ca-out "$work/ca.pem" > "$work/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  [ -s "$work/server.out" ] && break
  sleep 0.05
done
read -r _ port _ expected < "$work/server.out" || fail "the server did not start"

check_records() {  # dir
  local name=".video.mp4.qivvideo"
  for record in "$1/$name.resume.json" "$1/$name.resume.json.tmp"; do
    [ -e "$record" ] || continue
    "$server" --size "$size" --check-record "$record" --check-part "$1/$name.part" \
      > "$work/check.out" 2>&1 || fail "$(cat "$work/check.out")"
  done
}

RANDOM=4242  # the same kill points on every run of the test
kills=0
resumed=0
cycle=0
for setup in "4 8388608" "8 1048576" "3 2097152"; do
  read -r threads checkpoint <<< "$setup"
  cycle=$((cycle + 1))
  folder="$work/cycle$cycle"
  dest="$folder/video.mp4"
  mkdir -p "$folder"
  args=(--url "https://files.test/big.bin?token=$cycle" --out "$dest" --threads "$threads"
        --checkpoint-bytes "$checkpoint" --ca "$work/ca.pem"
        --connect-to "files.test:443:127.0.0.1:$port")
  for run in $(seq 20); do
    if [ "$run" -le 8 ]; then
      delay_ms=$((50 + RANDOM % 550))
      (timeout --foreground --signal=KILL "0.$(printf '%03d' "$delay_ms")" "$cli" "${args[@]}" \
        > "$work/run.out" 2>&1) 2> /dev/null
      status=$?
      # 124: the time ran out in the instant the download ended by itself, so nothing was
      # killed; its output says whether it finished.
      if [ "$status" = 124 ] && grep -q '^completed ' "$work/run.out"; then status=0; fi
    else
      "$cli" "${args[@]}" > "$work/run.out" 2>&1
      status=$?
    fi
    if [ "$status" = 137 ]; then
      kills=$((kills + 1))
      if [ -e "$dest" ]; then
        [ "$(sha256sum "$dest" | cut -d' ' -f1)" = "$expected" ] ||
          fail "cycle $cycle run $run was killed and left a wrong file"
      fi
      check_records "$folder"
      continue
    fi
    [ "$status" = 0 ] || fail "cycle $cycle run $run ended with $status: $(cat "$work/run.out")"
    echo "cycle $cycle: $(cat "$work/run.out")"
    grep -q "resumed=[1-9]" "$work/run.out" && resumed=$((resumed + 1))
    break
  done
  [ -e "$dest" ] || fail "cycle $cycle never finished"
  [ "$(sha256sum "$dest" | cut -d' ' -f1)" = "$expected" ] ||
    fail "cycle $cycle finished with a wrong file"
  leftovers=$(ls -A "$folder" | grep -v '^video.mp4$' || true)
  [ -z "$leftovers" ] || fail "cycle $cycle left side files: $leftovers"
done
[ "$kills" -gt 0 ] || fail "no run was killed"
[ "$resumed" -gt 0 ] || fail "no restart resumed from its record"
echo "ok: $cycle downloads, $kills kills, $resumed finished by resuming"
