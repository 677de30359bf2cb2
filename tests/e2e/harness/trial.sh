#!/usr/bin/env bash
# A run of the real GTK shell under Xvfb: the trial program shows a toolbar and a sidebar from
# the custom scheme and an https page of the loopback fixture site (through its CONNECT proxy,
# trusted through a throwaway CA for qiv.test only), takes a screenshot, launches a second
# instance with a deep link, and checks what the shell reported.
#
#   trial.sh BUILD_DIR [SCREENSHOT.png]
# BUILD_DIR holds shell_trial (cmake -S tests/e2e/harness -B BUILD_DIR && ninja -C BUILD_DIR).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
shot=${2:-$build/shell-trial.png}
work=$(mktemp -d /tmp/qiv-shell-trial.XXXXXX)
site_pid=""
cleanup() { [ -n "$site_pid" ] && kill "$site_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

"$here/make-test-ca.sh" "$work/certs" qiv.test user.qiv.test >/dev/null
port=$(node -e 's=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})')
node "$here/fixture-site.mjs" "$work/certs" "$port" >"$work/site.log" 2>&1 &
site_pid=$!
for _ in $(seq 1 100); do grep -q ready "$work/site.log" && break; sleep 0.05; done

export HOME=$work/home
export XDG_RUNTIME_DIR=$work/run
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME
mkdir -p "$HOME/.config/com.nadri.bemtaro.shelltrial" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

trial=("$build/shell_trial" --url "https://qiv.test/?auto=1" --proxy "http://127.0.0.1:$port"
       --ca "$work/certs/ca.pem" --host qiv.test --quit-after 12)
# The second launch runs in the trial's display and session bus, as a launch from the desktop.
cat >"$work/both.sh" <<'BOTH'
work=$1; second=$2; shift 2
"$@" &
first=$!
sleep 4
rc=0
"$second" "com.bemtaro.mobile://auth-return?x=1" >"$work/second.log" 2>&1 || rc=$?
echo "$rc" >"$work/second.rc"
wait "$first"
BOTH
rc=0
"$here/run-under-xvfb.sh" --shot "$shot" --shot-after 6 -- bash "$work/both.sh" "$work" "$build/shell_trial" \
  "${trial[@]}" >"$work/trial.log" 2>&1 || rc=$?
second_rc=$(cat "$work/second.rc" 2>/dev/null || echo "not run")

fails=0
check() {
  if grep -qF -- "$1" "$work/trial.log"; then echo "ok   $1"; else echo "FAIL $1"; fails=$((fails + 1)); fi
}
check "navigation desktop-chrome qiv-video://localhost/?role=toolbar"
check "navigation desktop-sidebar qiv-video://localhost/?role=sidebar"
check "scheme GET qiv-video://localhost/?role=toolbar from desktop-chrome"
check "page-load desktop-chrome finished qiv-video://localhost/?role=toolbar"
check "page-load main finished https://qiv.test/?auto=1"
check "cookies fixture=yes"
check "download main https://qiv.test/file.bin name=fixture.bin"
check "navigation main https://qiv.test/second gesture=false new_window=false source=https://qiv.test/?auto=1 -> allow"
check "page-load main started https://qiv.test/second"
check "page-load main finished https://qiv.test/second"
check "deep-link com.bemtaro.mobile://auth-return?x=1"
check "second-instance cwd="
check "exit 0"
# A navigation turned into a download ends its load as interrupted by a policy change, which
# is no failure: the shell does not report it.
if grep -q "load-failed" "$work/trial.log"; then
  echo "FAIL a load failed"; fails=$((fails + 1))
else
  echo "ok   no load failed"
fi
if [ "$second_rc" = 0 ]; then echo "ok   second launch exited 0"; else echo "FAIL second launch: $second_rc"; fails=$((fails + 1)); fi
if [ -s "$HOME/.config/com.nadri.bemtaro.shelltrial/.window-state.json" ]; then
  echo "ok   window state saved"
else
  echo "FAIL window state not saved"; fails=$((fails + 1))
fi
[ "$rc" = 0 ] || { echo "FAIL trial exit code $rc"; fails=$((fails + 1)); }
if [ "$fails" != 0 ]; then
  echo "--- trial log"; cat "$work/trial.log"
  echo "--- second launch"; cat "$work/second.log"
fi
echo "screenshot: $shot"
echo "$((17 - fails)) passed, $fails failed"
[ "$fails" = 0 ]
