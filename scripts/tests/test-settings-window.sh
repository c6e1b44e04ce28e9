#!/usr/bin/env bash
# scripts/settings-window.sh, the main job's window without a display: the
# real settings window against a real vekd, in a network namespace of their
# own, leaves a screenshot of the window; a window that ends at once is
# reported with its status and output, and fails the script.
#
#   test-settings-window.sh QUILLANE VEKD SOURCE
set -uo pipefail
quillane=$1 vekd=$2 source=$3
if [[ $(id -u) -ne 0 ]]; then
  echo "a network namespace of its own needs root"
  exit 77
fi
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}
# A sanitized build's leak check passes over the system libraries' caches.
export LSAN_OPTIONS="suppressions=$source/test_support/sanitizers/lsan.supp"
export QUILLANE_RESOURCES_DIR="$source/vek_gui"

# The window against the service; the service up once its first step has
# run (its log says so), within ten seconds.
out="$(unshare --net --mount bash -c '
  # An X server in another network namespace finds the display numbers of
  # this machine'"'"'s servers free and, choosing one, would unlink its socket
  # file: its sockets go in a folder of its own.
  mkdir -p /tmp/.X11-unix && mount -t tmpfs tmpfs /tmp/.X11-unix
  tmp=$1 vekd=$2 script=$3 quillane=$4
  ip link set lo up
  mkdir -p "$tmp/root"
  "$vekd" --root="$tmp/root" --dir="$tmp/root" >/dev/null 2>&1 &
  service=$!
  for _ in $(seq 100); do
    grep -q "new maximum processing time" "$tmp/root/var/log/vek/vek_manager.log" 2>/dev/null && break
    sleep 0.1
  done
  status=0
  "$script" "$tmp/shot.png" 1 "$quillane" || status=$?
  kill -TERM $service
  wait $service
  exit $status' bash "$tmp" "$vekd" "$source/scripts/settings-window.sh" "$quillane" 2>&1)"
status=$?
[[ $status == 0 ]] || fail "against vekd: status $status: $out"
# The window trimmed out of the screen: wider than tall, less than the screen.
size="$(identify -format '%wx%h' "$tmp/shot.png" 2>&1)"
if ! [[ $size =~ ^([0-9]+)x([0-9]+)$ ]] || ((BASH_REMATCH[1] < 300 ||
  BASH_REMATCH[1] >= 1024 || BASH_REMATCH[2] < 200 || BASH_REMATCH[2] >= 768)); then
  fail "the screenshot is $size"
fi
[[ -s $tmp/window/window.log ]] || fail "no output of the window kept"

out="$("$source/scripts/settings-window.sh" "$tmp/broken.png" 1 \
  sh -c 'echo "cannot open display"; exit 3' 2>&1)"
status=$?
[[ $status == 1 ]] || fail "a window that ends at once: status $status"
grep -q "ended with status 3 before it came up" <<<"$out" || fail "no status reported: $out"
grep -q "cannot open display" <<<"$out" || fail "its output is not shown: $out"
[[ ! -e $tmp/broken.png ]] || fail "a screenshot of a window that never came up"

if ((failures)); then
  exit 1
fi
echo "the window's screenshot and a failing window reported"
