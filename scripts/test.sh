#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs every test: the unit tests (CTest),
# the page-script tests and the demo service's own tests (node's test runner), and the
# end-to-end tests of the real GTK binary under Xvfb against the demo service.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test

jobs=$(nproc)
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQIV_TRACE_CHANNEL=ON >/dev/null
ninja -C build-test -j "$jobs"

status=0
echo "== unit tests"
ctest --test-dir build-test --output-on-failure -j "$jobs" -E '^e2e_' || status=1
echo "== page-script tests"
(cd page && npm test) || status=1
echo "== demo service tests"
node --test demo/test/ || status=1
echo "== end-to-end tests"
ctest --test-dir build-test --output-on-failure -R '^e2e_' || status=1
exit $status
