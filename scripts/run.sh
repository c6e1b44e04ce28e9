#!/usr/bin/env bash
# Installs what is missing, builds the release configuration and runs the
# main job, for about ten seconds:
#
#   scripts/run.sh [SECONDS]          the service vekd on this machine, its
#                                     folders under build/run/root; a settings
#                                     window on the command line (vekp_probe)
#                                     reads it, changes its configuration and
#                                     tries to switch the card on; the settings
#                                     window Quillane opens against it, on the
#                                     display where one is set, else under Xvfb
#                                     for a few seconds with a screenshot saved
#                                     in build/run/quillane.png
#   scripts/run.sh engine [SECONDS]   the audio engine vek_zaz alone on the
#                                     loopback interface, fed by a free-running
#                                     clock, its shared segment printed once a
#                                     second
#
# Each mode ends its program with SIGTERM, as systemd or the service would.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=service
if [[ "${1:-}" == "engine" || "${1:-}" == "service" ]]; then
  mode="$1"
  shift
fi
seconds="${1:-10}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/run.sh [service|engine] [SECONDS]" >&2
  exit 1
fi

scripts/install-deps.sh
cmake --preset release
cmake --build build/release -j "$(nproc)"
bin=build/release/programs

# The programs this job starts, each emptied once it has been waited for,
# and vekd's output: a file of this run's own until vekd has ended (an
# earlier run's vekd may still be running on the same folders), then kept
# as build/run/vekd.out. Set here, not in the functions: the EXIT trap runs
# after they have returned.
vekd='' engine='' feeder='' window=''
vekd_out="$PWD/build/run/vekd.$$.out"
vekd_kept="$PWD/build/run/vekd.out"

# How a program ended, from the status its wait gave.
how_it_ended() {
  if (($1 > 128)); then
    echo "on SIG$(kill -l "$1") (status $1)"
  else
    echo "with status $1"
  fi
}

# Every way out, an error under set -e and Ctrl-C included: what this job
# started and still runs gets SIGTERM, then SIGKILL after 10 s; how vekd
# ended is said, and its output kept where the normal end keeps it.
end_programs() {
  local pid pids=() alive i
  for pid in "$vekd" "$engine" "$feeder" "$window"; do
    if [[ -n "$pid" ]]; then
      pids+=("$pid")
      kill -TERM "$pid" 2>/dev/null || true
    fi
  done
  for ((i = 0; i < 100; i++)); do
    alive=0
    for pid in "${pids[@]}"; do
      if kill -0 "$pid" 2>/dev/null; then
        alive=1
      fi
    done
    if ((alive == 0)); then
      break
    fi
    sleep 0.1
  done
  for pid in "${pids[@]}"; do
    kill -KILL "$pid" 2>/dev/null || true
  done
  if [[ -n "$vekd" ]]; then
    local status=0
    wait "$vekd" 2>/dev/null || status=$?
    vekd=
    echo "=== vekd ended $(how_it_ended "$status")"
  fi
  for pid in "$engine" "$feeder" "$window"; do
    if [[ -n "$pid" ]]; then
      wait "$pid" 2>/dev/null || true
    fi
  done
  if [[ -f "$vekd_out" ]]; then
    mv -f "$vekd_out" "$vekd_kept"
    echo "=== its output: $vekd_kept"
  fi
}
trap end_programs EXIT

run_engine() {
  local segment="VekAudio" clock_port=4445
  local shm="/dev/shm/${segment}"
  # The command line the service gives the engine, less what needs the service
  # (the option names and defaults are talvern/zaz/options/zaz_options.h).
  "$bin/vek_zaz/vek_zaz" -i "$(cat /sys/class/net/lo/ifindex)" \
    --veva=4444 --vevaEvents=4449 --clock="$clock_port" --cores=1 --threads=2 \
    --txc=2 --rxc=2 --tick=16 --ticksPerBuffer=3000 --timingMode=Poll --ll=3 \
    --sharedMemoryMode=Direct --audioBuffersName="$segment" &
  engine=$!
  "$bin/zaz_clock_feeder/zaz_clock_feeder" "$clock_port" "$((seconds + 2))" &
  feeder=$!

  # The segment is outside input even here: it is read through the checked
  # segment reader, never at fixed offsets.
  for ((i = 1; i <= seconds; i++)); do
    sleep 1
    echo "t=${i}s: $("$bin/zaz_segment_reader/zaz_segment_reader" "$segment" || true)"
  done

  # It may have ended already.
  kill -TERM "$engine" 2>/dev/null || true
  local status=0
  wait "$engine" || status=$?
  engine=
  kill -TERM "$feeder" 2>/dev/null || true
  wait "$feeder" 2>/dev/null || true
  feeder=
  echo "vek_zaz ended $(how_it_ended "$status"); segment removed: $([ -e "$shm" ] && echo no || echo yes)"
  return "$status"
}

# The settings window against this run's vekd, from the build tree (its
# pictures from vek_gui/). This vekd is not the systemd unit, so where systemd
# runs the machine its mark is hidden from the window, which would otherwise
# advise on the unit's standing first.
window_command=(env QUILLANE_RESOURCES_DIR="$PWD/vek_gui")
if [[ -d /run/systemd/system ]] && unshare --mount true 2>/dev/null; then
  window_command+=(unshare --mount sh -c 'mount -t tmpfs tmpfs /run/systemd && exec "$0"')
fi
window_command+=("$PWD/$bin/Quillane/Quillane")
window_failed=0

# On the display: in the background until close_window. Without one: under
# Xvfb for a few seconds, with a screenshot.
open_window() {
  if [[ -n "${DISPLAY:-}" ]]; then
    # Its output where the Xvfb case keeps it too, so there is one place to look.
    mkdir -p build/run/window
    echo "=== the settings window opens on the display $DISPLAY until the run ends" \
      "(its output: build/run/window/window.log)"
    "${window_command[@]}" >build/run/window/window.log 2>&1 &
    window=$!
    return
  fi
  echo "=== no display: the settings window runs under Xvfb for a few seconds" \
    "(its output: build/run/window/window.log)"
  local code=0
  scripts/settings-window.sh "$PWD/build/run/quillane.png" 3 "${window_command[@]}" || code=$?
  case "$code" in
  0) echo "=== the window's screenshot: $PWD/build/run/quillane.png" ;;
  2) echo "=== so the settings window is not opened" ;;
  *)
    echo "=== the settings window failed (above)"
    window_failed=1
    ;;
  esac
}

# Ends the window on the display with SIGTERM, as the desktop would: it tells
# the service and ends with status 0 (also when it was closed before).
close_window() {
  [[ -n "$window" ]] || return 0
  kill -TERM "$window" 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do
    kill -0 "$window" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$window" 2>/dev/null; then
    kill -KILL "$window" 2>/dev/null || true
    echo "=== the settings window did not end within 10 s of SIGTERM"
    window_failed=1
  fi
  local status=0
  wait "$window" || status=$?
  window=
  if ((status != 0)); then
    echo "=== the settings window ended with status $status; its output ends:"
    tail -n 15 build/run/window/window.log
    window_failed=1
  fi
}

# What was written to the log at $1 since it had the inode $2, the size $3
# and the first line $4: a start that holds the folder begins it afresh
# (all of it is then this start's), one that does not appends to it.
written_since() {
  local id size
  read -r id size < <(stat -c '%i %s' "$1" 2>/dev/null || echo none 0)
  if [[ $id == "$2" ]] && ((size >= $3)) && [[ "$(head -n 1 "$1" 2>/dev/null)" == "$4" ]]; then
    tail -c "+$(($3 + 1))" "$1"
  else
    cat "$1" 2>/dev/null || true
  fi
}

run_service() {
  # The folders stay between runs, so a configuration set in one run is the
  # one the next starts with; remove build/run to start from the defaults.
  local root="$PWD/build/run/root"
  local log="$root/var/log/vek/vek_manager.log"
  mkdir -p "$root/etc/vek"
  # The installation's lock key (read by the lock server when the card
  # starts); a deployment replaces the shipped one with its own.
  cp -n etc/vek/com.velmorin.pelix.vek.lock_key "$root/etc/vek/"
  # The log of an earlier run stays until this one's vekd writes it afresh,
  # or appends to it where it does not hold the folder: removing it first
  # would take the log of a service still running on these folders, which
  # this vekd then leaves alone (it ends at the folder's lock). Only what
  # was written since it started is this run's. Its output goes to a file
  # of this run's own for the same reason, kept as build/run/vekd.out once
  # it has ended.
  local out="$vekd_out" kept="$vekd_kept" id size first_line
  mkdir -p build/run
  read -r id size < <(stat -c '%i %s' "$log" 2>/dev/null || echo none 0)
  first_line=$(head -n 1 "$log" 2>/dev/null || true)
  local started=$SECONDS
  "$bin/vekd/vekd" --root="$root" --dir="$root" --ll=debug >"$out" 2>&1 &
  vekd=$!

  # Up once its first step has run (what it wrote to its log says so),
  # within ten seconds. Its settings are printed once it holds the folder,
  # so only then is the log its own.
  for ((i = 0; i < 100; i++)); do
    if ! kill -0 "$vekd" 2>/dev/null; then
      break
    fi
    if grep -q "^Settings:" "$out" &&
      [[ $(written_since "$log" "$id" "$size" "$first_line") == *"new maximum processing time"* ]]; then
      break
    fi
    sleep 0.1
  done
  if ! kill -0 "$vekd" 2>/dev/null; then
    local status=0
    wait "$vekd" || status=$?
    vekd=
    echo "vekd ended early $(how_it_ended "$status"); it printed:"
    cat "$out"
    # Only a start that opened its log points to it: one that ended before
    # (at the folder's lock or hold, or a --dir it could not enter) leaves
    # the log of an earlier or still running service there.
    if grep -qF "(its log says more)" "$out"; then
      echo "its log ends:"
      written_since "$log" "$id" "$size" "$first_line" | tail -n 20
    fi
    rm -f "$out"
    return 1
  fi
  cat "$out"

  echo "=== a settings window connects and reads what every new window receives"
  local first
  first="$("$bin/vekp_probe/vekp_probe" || true)"
  echo "$first"
  echo "=== it sets 16 channels and the Low latency, kept in the preferences store"
  "$bin/vekp_probe/vekp_probe" --channels=16 --latency=Low | sed -n '/^Set Config/,$p' || true
  open_window
  # The first wired interface that is up among those the service offers (a
  # fresh machine lists virtual ones first, such as ifb0, which are down).
  local interface why
  if interface="$(scripts/choose-interface.sh <<<"$first" 2>/dev/null)"; then
    echo "=== it switches the card on, on $interface (the reply's status, then the system error)"
    "$bin/vekp_probe/vekp_probe" --interface="$interface" --on | sed -n '/^Set Config/,$p' || true
  else
    why="$(scripts/choose-interface.sh <<<"$first" 2>&1 >/dev/null || true)"
    echo "=== the card cannot be switched on here: $why"
  fi

  local left=$((seconds - (SECONDS - started)))
  if ((left > 0)); then
    sleep "$left"
  fi
  close_window
  # It may have ended already (killed, or failed).
  kill -TERM "$vekd" 2>/dev/null || true
  local status=0
  wait "$vekd" || status=$?
  vekd=
  mv -f "$out" "$kept"
  echo "=== vekd ended $(how_it_ended "$status") (its output: $kept); its log is $log, which ends:"
  tail -n 8 "$log"
  if ((status == 0 && window_failed)); then
    echo "=== the run fails: the settings window failed (above)"
    return 1
  fi
  return "$status"
}

if [[ "$mode" == engine ]]; then
  run_engine
else
  run_service
fi
