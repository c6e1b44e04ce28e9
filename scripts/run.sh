#!/usr/bin/env bash
# Installs what is missing, builds the release configuration and runs the
# main job: the audio engine vek_zaz on the loopback interface, fed by a
# free-running timestamp clock, for about ten seconds. It prints the shared
# segment the engine created and its ticks as they advance, then stops the
# engine with SIGTERM as the service would.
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

# The command line the service gives the engine, less what needs the service.
"$bin/vek_zaz/vek_zaz" -i "$(cat /sys/class/net/lo/ifindex)" \
  --veva=4444 --vevaEvents=4449 --clock="$clock_port" --cores=1 --threads=2 \
  --txc=2 --rxc=2 --tick=16 --ticksPerBuffer=3000 --timingMode=Poll --ll=3 \
  --sharedMemoryMode=Direct --audioBuffersName="$segment" &
engine=$!
"$bin/zaz_clock_feeder/zaz_clock_feeder" "$clock_port" "$((seconds + 2))" &
feeder=$!
trap 'kill -TERM "$engine" "$feeder" 2>/dev/null || true' EXIT

u32() { od -A n -t u4 -j "$1" -N 4 "$shm" | tr -d ' '; }
u64() { od -A n -t u8 -j "$1" -N 8 "$shm" | tr -d ' '; }

for ((i = 0; i < seconds; i++)); do
  sleep 1
  if [ ! -e "$shm" ]; then
    echo "t=${i}s: no segment yet"
    continue
  fi
  echo "t=$((i + 1))s: segment $shm ($(stat -c %s "$shm") bytes)" \
    "rate=$(u32 32) reset=$(u32 64).$(u32 68) tick=$(u32 72) samples ticks=$(u64 80)"
done

kill -TERM "$engine"
status=0
wait "$engine" || status=$?
kill -TERM "$feeder" 2>/dev/null || true
wait "$feeder" 2>/dev/null || true
trap - EXIT
echo "vek_zaz ended with status $status; segment removed: $([ -e "$shm" ] && echo no || echo yes)"
exit "$status"
