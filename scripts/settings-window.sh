#!/usr/bin/env bash
# The settings window for a few seconds on an X server of its own, for a
# machine without a display: it starts Xvfb, runs the window there, saves a
# screenshot of the screen once the window is up and has had SECONDS to show
# what the service reports, then ends the window with SIGTERM and Xvfb.
#
#   scripts/settings-window.sh SCREENSHOT SECONDS PROGRAM [ARGUMENT...]
#
# The window's home, runtime folder and output go to a folder "window" beside
# the screenshot. Exits 0 when the screenshot is saved; 1, saying why,
# when Xvfb does not start, the window ends before the screenshot, the
# screenshot fails or the window does not end with status 0 on SIGTERM.
# Without Xvfb it says so and exits 2.
set -uo pipefail
shot=$1 seconds=$2
shift 2

if ! command -v Xvfb >/dev/null; then
  echo "no Xvfb here (package xvfb)"
  exit 2
fi

dir="$(dirname "$shot")/window"
rm -rf "$dir"
mkdir -p "$dir/home" "$dir/runtime"
chmod 0700 "$dir/runtime"
log="$dir/window.log"

xvfb= window=
cleanup() {
  [[ -z "$window" ]] || kill -KILL "$window" 2>/dev/null
  [[ -z "$xvfb" ]] || { kill -TERM "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; }
}
trap cleanup EXIT

failed() {
  echo "$*"
  if [[ -s "$log" ]]; then
    echo "--- the window's output ends:"
    tail -n 15 "$log"
  fi
  exit 1
}

# The server takes the first free display number and writes it once it
# accepts clients; -noreset, so that a probe of the screen that closes as
# the last client does not reset it while the window connects.
Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1024x768x24 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb=$!
for ((i = 0; i < 100; i++)); do
  [[ -s "$dir/display" ]] && break
  kill -0 "$xvfb" 2>/dev/null || break
  sleep 0.1
done
[[ -s "$dir/display" ]] || failed "Xvfb did not start: $(tail -n 5 "$dir/xvfb.log")"
export DISPLAY=":$(head -n 1 "$dir/display")"

HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime" NO_AT_BRIDGE=1 "$@" >"$log" 2>&1 &
window=$!

# Up when its main frame is on the screen (the toolkit's own small windows
# of the same name come first) and no connecting dialog is left, within 20 s.
up=no
for ((i = 0; i < 200; i++)); do
  kill -0 "$window" 2>/dev/null || break
  tree="$(xwininfo -root -tree 2>/dev/null)"
  if grep -Eq '"Quillane": \(.*\) +([3-9][0-9]{2}|[0-9]{4,})x' <<<"$tree" &&
    ! grep -q '"Connecting to VEK Manager"' <<<"$tree"; then
    up=yes
    break
  fi
  sleep 0.1
done
# The window's exit status, once it has ended.
status=0
reap_window() {
  status=0
  wait "$window" || status=$?
  window=
}
if [[ "$up" != yes ]]; then
  if kill -0 "$window" 2>/dev/null; then
    failed "the settings window did not come up within 20 s"
  fi
  reap_window
  failed "the settings window ended with status $status before it came up"
fi

sleep "$seconds"
if ! kill -0 "$window" 2>/dev/null; then
  reap_window
  failed "the settings window ended with status $status before the screenshot"
fi
# The screen's black around the windows trimmed away.
import -window root -trim +repage "$shot" 2>"$dir/import.log" ||
  failed "no screenshot: $(tail -n 5 "$dir/import.log")"

# Closed as the desktop would: it tells the service and ends with status 0.
kill -TERM "$window"
for ((i = 0; i < 100; i++)); do
  kill -0 "$window" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$window" 2>/dev/null; then
  failed "the settings window did not end within 10 s of SIGTERM"
fi
reap_window
[[ "$status" == 0 ]] || failed "the settings window ended with status $status on SIGTERM"
