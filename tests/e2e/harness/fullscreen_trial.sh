#!/usr/bin/env bash
# fullscreen_trial under Xvfb without a window manager: a click into full screen, Escape, and a
# second click; prints what the program saw.
#
#   fullscreen_trial.sh PATH/TO/fullscreen_trial
set -euo pipefail
trial=$1
work=$(mktemp -d /tmp/qiv-fullscreen-trial.XXXXXX)
Xvfb -displayfd 3 -screen 0 1000x700x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb ${app:-} 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=:$(cat "$work/display") GDK_BACKEND=x11 WEBKIT_DISABLE_DMABUF_RENDERER=1 NO_AT_BRIDGE=1
"$trial" >"$work/out" 2>/dev/null &
app=$!
until grep -q 'page ready' "$work/out"; do sleep 0.1; done
window=$(xdotool search --sync --onlyvisible --pid "$app" | head -1)
xdotool mousemove --window "$window" --sync 50 30 click 1
until grep -q 'change 1 true' "$work/out"; do sleep 0.1; done
xdotool windowfocus --sync "$window" key Escape
until grep -q 'change 2 false' "$work/out"; do sleep 0.1; done
echo "the second click follows: $(tail -1 "$work/out")"
xdotool mousemove --window "$window" --sync 50 30 click 1
until grep -q 'change 3 true' "$work/out"; do sleep 0.1; done
cat "$work/out"
