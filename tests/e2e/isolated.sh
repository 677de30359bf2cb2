#!/bin/sh
# Runs one end-to-end test file (the command given) so that it can run beside the others.
# The demo service of every file binds the same fixed proxy port on loopback (the test build
# is made to reach it there), so each file gets a network namespace of its own with only its
# loopback up. Where the machine refuses namespaces (not root, or a container without them)
# the files take turns on the shared loopback, one at a time under a lock.
#   isolated.sh --mode      prints how the files run here and exits
#   isolated.sh COMMAND...  runs COMMAND that way
set -eu

own_network() {
  unshare -n ip link set lo up 2>/dev/null
}

if [ "${1:-}" = "--mode" ]; then
  if own_network; then
    echo "side by side, each file in a network namespace of its own"
  else
    echo "one after another on the shared loopback (no network namespace here)"
  fi
  exit 0
fi

if own_network; then
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
# Held for the whole run: a file started beside another waits here for its turn.
exec flock "${QIV_E2E_LOCK:-${TMPDIR:-/tmp}/qiv-e2e-loopback-$(id -u).lock}" "$@"
