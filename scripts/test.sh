#!/usr/bin/env bash
# Installs what is missing, builds the test configuration (AddressSanitizer,
# UndefinedBehaviorSanitizer, -Werror) and runs every test.
#
# Both phases always run, so that a failing ThreadSanitizer phase does not
# hide the results of the other; the command fails at the end when either
# failed.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh || exit 1
jobs=$(nproc)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The system libraries' own reports (the window's toolkit), for every program
# of the ThreadSanitizer phase and the programs its tests start.
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}:suppressions='${PWD}/test_support/sanitizers/tsan.supp'"

# Runs one phase (configure, build, tests) in a subshell that stops at its
# first failing step (not in an if: that would switch set -e off inside);
# its outcome goes into the named result.
phase() {
    local name=$1
    shift
    echo "=== ${name} phase ==="
    ("$@")
    if [[ $? -eq 0 ]]; then
        eval "result_${name}=passed"
    else
        eval "result_${name}=FAILED"
    fi
}

# CTest's own summary of a phase (the share passed and the failed tests),
# printed again at the end, where the other phase's output does not bury it.
summary() {
    local log=$1
    if [[ -f ${log} ]] && grep -q "tests passed" "${log}"; then
        sed -n '/tests passed/,$p' "${log}"
    else
        echo "(no tests ran: configuring or building failed, see above)"
    fi
}

# Every test program that starts threads (the engine's end-to-end tests
# among them, with the engine built the same way; the window's tests of its
# lock worker and client thread, with the window, the service and the engine)
# under ThreadSanitizer, which cannot share a build with AddressSanitizer:
# only those programs, and of the window's only the tests labelled threads.
tsan() {
    set -e
    rm -f build/tsan/test-summary.log
    cmake --preset tsan
    cmake --build build/tsan -j "$jobs" --target vek_stress
    ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L threads |
        tee build/tsan/test-summary.log
}

asan() {
    set -e
    rm -f build/test/test-summary.log
    cmake --preset test
    cmake --build build/test -j "$jobs"
    ctest --test-dir build/test --output-on-failure -j "$jobs" "$@" |
        tee build/test/test-summary.log
}

phase tsan tsan
phase asan asan "$@"

echo "=== ThreadSanitizer phase (build/tsan, ctest -L threads): ${result_tsan} ==="
summary build/tsan/test-summary.log
echo "=== AddressSanitizer and UndefinedBehaviorSanitizer phase (build/test): ${result_asan} ==="
summary build/test/test-summary.log
[[ ${result_tsan} == passed && ${result_asan} == passed ]]
