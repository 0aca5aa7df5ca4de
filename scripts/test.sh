#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test inside a private network namespace: only loopback exists there
# (with multicast routed onto it), so no test can send traffic off this machine.
#
#   bash scripts/test.sh                  ASan + UBSan build, every test
#   bash scripts/test.sh --tsan           ThreadSanitizer build, every test
#   bash scripts/test.sh [--tsan] -- ARGS further ctest arguments (e.g. -R Session -L e2e)
set -euo pipefail
cd "$(dirname "$0")/.."
mode=asan
if [ "${1:-}" = "--tsan" ]; then mode=tsan; shift; fi
[ "${1:-}" = "--" ] && shift
bash scripts/deps.sh
jobs=${TALVO_JOBS:-$(nproc)}
# Line tables are all a sanitizer report needs; full debug info makes the test build
# several times larger and slower to link.
debug_flags=-DCMAKE_CXX_FLAGS_DEBUG=-g1
if [ "$mode" = tsan ]; then
    build=${TALVO_TEST_BUILD:-build-tsan}
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug "$debug_flags" -DTALVO_TSAN=ON -DTALVO_TESTS=ON >/dev/null
    export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp"
else
    build=${TALVO_TEST_BUILD:-build-test}
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug "$debug_flags" -DTALVO_SANITIZE=ON -DTALVO_TESTS=ON >/dev/null
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fi
cmake --build "$build" -j"$jobs"
inner='ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo &&
       build=$1 jobs=$2; shift 2;
       ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 300 "$@"'
if [ "$(id -u)" -eq 0 ]; then
    unshare -n bash -c "$inner" inner "$build" "$jobs" "$@"
else
    unshare -rn bash -c "$inner" inner "$build" "$jobs" "$@"
fi
