#!/usr/bin/env bash
# Installs what is missing, builds the release configuration and runs the
# main job: the platform demo (an environment with a logger, an event loop
# with timers, a poll event and a socket callback on one thread).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release
cmake --build build/release -j "$(nproc)"
exec build/release/platform/vel_demo "$@"
