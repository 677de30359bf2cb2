#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer and the address and undefined-behaviour
# sanitizers into build-fuzz/, and runs each for a while (default 300 s each; a first argument
# sets the seconds, further arguments pick targets by name). The seed corpus in
# fuzz/corpus/<name>/ is read, never written: new inputs go to build-fuzz/corpus/<name>/ and
# crashing inputs to build-fuzz/crashes/<name>-*. Keep a crashing input by copying it into
# fuzz/corpus/<name>/ with the fix; the test command replays it from then on.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --fuzz

seconds=${1:-300}
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(action_url url deep_link site_menu resume_record content_range settings_files update_package)

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQIV_BUILD_FUZZ=ON -DQIV_BUILD_TESTS=OFF -DQIV_BUILD_GTK=OFF >/dev/null
ninja -C build-fuzz -j "${QIV_FUZZ_JOBS:-6}" "${targets[@]/#/fuzz_}"

# Settings and records the targets write go to memory, not the disk.
export TMPDIR=${TMPDIR:-/dev/shm}
status=0
for name in "${targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$name" build-fuzz/crashes
  echo "== $name for ${seconds} s"
  build-fuzz/fuzz/fuzz_"$name" "build-fuzz/corpus/$name" "fuzz/corpus/$name" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="build-fuzz/crashes/$name-" || status=1
done
exit $status
