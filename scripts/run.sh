#!/usr/bin/env bash
# Installs what is missing, builds the release configuration and runs the
# main job: the audio engine vek_zaz on the loopback interface, fed by a
# free-running timestamp clock, for about ten seconds. It prints the shared
# segment the engine created and its ticks as they advance (zaz_segment_reader),
# then stops the engine with SIGTERM as the service would.
#   scripts/run.sh [SECONDS]   (default 10)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release
cmake --build build/release -j "$(nproc)"

seconds="${1:-10}"
segment="VekAudio"
clock_port=4445
bin=build/release/programs
shm="/dev/shm/${segment}"

# The command line the service gives the engine, less what needs the service
# (the option names and defaults are talvern/zaz/options/zaz_options.h).
"$bin/vek_zaz/vek_zaz" -i "$(cat /sys/class/net/lo/ifindex)" \
  --veva=4444 --vevaEvents=4449 --clock="$clock_port" --cores=1 --threads=2 \
  --txc=2 --rxc=2 --tick=16 --ticksPerBuffer=3000 --timingMode=Poll --ll=3 \
  --sharedMemoryMode=Direct --audioBuffersName="$segment" &
engine=$!
"$bin/zaz_clock_feeder/zaz_clock_feeder" "$clock_port" "$((seconds + 2))" &
feeder=$!
trap 'kill -TERM "$engine" "$feeder" 2>/dev/null || true' EXIT

# The segment is outside input even here: it is read through the checked
# segment reader, never at fixed offsets.
for ((i = 1; i <= seconds; i++)); do
  sleep 1
  echo "t=${i}s: $("$bin/zaz_segment_reader/zaz_segment_reader" "$segment" || true)"
done

kill -TERM "$engine"
status=0
wait "$engine" || status=$?
kill -TERM "$feeder" 2>/dev/null || true
wait "$feeder" 2>/dev/null || true
trap - EXIT
echo "vek_zaz ended with status $status; segment removed: $([ -e "$shm" ] && echo no || echo yes)"
exit "$status"
