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

# The lock-free hand-overs under ThreadSanitizer, which cannot share a build
# with AddressSanitizer: only the test programs that hold Stress suites.
cmake --preset tsan
cmake --build build/tsan -j "$jobs" --target vek_stress
ctest --test-dir build/tsan --output-on-failure -j "$jobs" -R '^Stress'

cmake --preset test
cmake --build build/test -j "$jobs"
ctest --test-dir build/test --output-on-failure -j "$jobs" "$@"
