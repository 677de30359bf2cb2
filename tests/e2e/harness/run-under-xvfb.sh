#!/usr/bin/env bash
# Runs a command on a private X display (Xvfb) inside its own D-Bus session, and can take a
# screenshot of the whole screen while it runs.
#
#   run-under-xvfb.sh [--size WxH] [--shot FILE] [--shot-after SECONDS] [--stop-after-shot]
#                     -- COMMAND [ARG...]
#
# --shot FILE         writes a PNG of the root window after --shot-after seconds (default 5)
# --stop-after-shot   ends the command (SIGTERM) once the screenshot is taken
# The exit code is the command's (143 when it was stopped after the screenshot).
set -euo pipefail

size=1400x900
shot=""
shot_after=5
stop_after_shot=0
while [ $# -gt 0 ]; do
  case "$1" in
    --size) size=$2; shift 2 ;;
    --shot) shot=$2; shift 2 ;;
    --shot-after) shot_after=$2; shift 2 ;;
    --stop-after-shot) stop_after_shot=1; shift ;;
    --) shift; break ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done
[ $# -gt 0 ] || { echo "no command given" >&2; exit 2; }

command -v Xvfb >/dev/null || { echo "Xvfb is missing (apt-get install xvfb)" >&2; exit 2; }
command -v dbus-run-session >/dev/null || { echo "dbus-run-session is missing (apt-get install dbus)" >&2; exit 2; }
if [ -n "$shot" ]; then
  command -v import >/dev/null || { echo "import is missing (apt-get install imagemagick)" >&2; exit 2; }
fi

# A display number nobody uses: no lock file and no socket.
display=""
for n in $(seq 90 190); do
  if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then display=$n; break; fi
done
[ -n "$display" ] || { echo "no free X display" >&2; exit 2; }

Xvfb ":$display" -screen 0 "${size}x24" -nolisten tcp -noreset >/dev/null 2>&1 &
xvfb_pid=$!
cleanup() { kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT
for _ in $(seq 1 100); do
  [ -e "/tmp/.X11-unix/X$display" ] && break
  sleep 0.05
done
[ -e "/tmp/.X11-unix/X$display" ] || { echo "Xvfb did not start" >&2; exit 2; }

export DISPLAY=":$display"
export GDK_BACKEND=x11
unset WAYLAND_DISPLAY
# No GPU here: WebKit draws in software.
export WEBKIT_DISABLE_DMABUF_RENDERER=1
export LIBGL_ALWAYS_SOFTWARE=1

inner=$(cat <<'INNER'
set -u
shot=$1; shot_after=$2; stop_after_shot=$3; shift 3
"$@" &
pid=$!
if [ -n "$shot" ]; then
  sleep "$shot_after"
  import -window root "$shot" || echo "screenshot failed" >&2
  if [ "$stop_after_shot" = 1 ]; then kill -TERM "$pid" 2>/dev/null || true; fi
fi
wait "$pid"
INNER
)
set +e
dbus-run-session -- bash -c "$inner" bash "$shot" "$shot_after" "$stop_after_shot" "$@" 2> >(grep -v "^dbus-daemon\[" >&2)
code=$?
set -e
exit "$code"
