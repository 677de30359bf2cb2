#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs every test: the unit tests (CTest),
# the page-script tests and the demo service's own tests (node's test runner), and the
# end-to-end tests of the real GTK binary under Xvfb against the demo service.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test

jobs=$(nproc)
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQIV_TRACE_CHANNEL=ON >/dev/null

# The end-to-end files spend their time waiting on the application, not on the processor, so
# they start as soon as the programs they run are built and run beside the rest of the build and
# the other tests, side by side (CTest in their own folder, so that the two CTest runs keep
# separate logs). Their output is shown once they are done.
ninja -C build-test -j "$jobs" e2e_programs
e2e_log=build-test/e2e-tests.log
# In a process group of its own: stopping this script stops the whole run (CTest leaves the
# files it started running when it is stopped itself).
setsid ctest --test-dir build-test/tests/e2e --output-on-failure -j "$jobs" -R '^e2e_' >"$e2e_log" 2>&1 &
e2e_run=$!
trap 'kill -- -"$e2e_run" 2>/dev/null; exit 130' INT TERM

status=0
# The rest of the build yields the processor to the running application, whose tests wait on
# states with deadlines.
nice -n 10 ninja -C build-test -j "$jobs" || status=1
echo "== layers"
scripts/check-layers.sh || status=1
echo "== unit tests"
ctest --test-dir build-test --output-on-failure -j "$jobs" -E '^e2e_' || status=1
echo "== page-script tests"
(cd page && npm test) || status=1
echo "== demo service tests"
node --test demo/test/ || status=1
echo "== end-to-end tests, $(cat build-test/e2e-mode.txt)"
e2e_status=0
wait "$e2e_run" || e2e_status=1
cat "$e2e_log"
[ "$e2e_status" -eq 0 ] || status=1
exit $status
