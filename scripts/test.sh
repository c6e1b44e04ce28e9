#!/usr/bin/env bash
# Installs what is missing, builds the test configuration (AddressSanitizer,
# UndefinedBehaviorSanitizer, -Werror) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

# Every test program that starts threads (the engine's end-to-end tests
# among them, with the engine built the same way) under ThreadSanitizer,
# which cannot share a build with AddressSanitizer: only those programs.
cmake --preset tsan
cmake --build build/tsan -j "$jobs" --target vek_stress
ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L threads

cmake --preset test
cmake --build build/test -j "$jobs"
ctest --test-dir build/test --output-on-failure -j "$jobs" "$@"
