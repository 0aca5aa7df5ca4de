#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test inside a private network namespace: only loopback exists there
# (with multicast routed onto it), so no test can send traffic off this machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
build=${TALVO_TEST_BUILD:-build-test}
jobs=$(nproc)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DTALVO_SANITIZE=ON -DTALVO_TESTS=ON >/dev/null
cmake --build "$build" -j"$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
inner='ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo &&
       ctest --test-dir "$0" --output-on-failure -j"$1" --timeout 300'
if [ "$(id -u)" -eq 0 ]; then
    unshare -n bash -c "$inner" "$build" "$jobs"
else
    unshare -rn bash -c "$inner" "$build" "$jobs"
fi
