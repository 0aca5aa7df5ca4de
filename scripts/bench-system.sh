#!/usr/bin/env bash
# Builds the benchmarks (Release, in build-bench) and runs the system benchmark of the streaming
# path inside a private network namespace: only loopback exists there, so the server, the
# instrument and the clients talk over 127.0.0.1 and nothing leaves this machine.
#
#   bash scripts/bench-system.sh [options]    options of system_stream_bench (--help lists them)
#
# TALVO_BENCH_BUILD: the build folder (build-bench); a relative one is taken from the project
# root, an absolute one as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${TALVO_JOBS:-$(nproc)}
build=${TALVO_BENCH_BUILD:-build-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTALVO_BENCH=ON -DTALVO_TESTS=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target system_stream_bench >/dev/null
inner='ip link set lo up && program=$1 && shift && exec "$program" "$@"'
case $build in
    /*) program="$build/bench/system_stream_bench" ;;
    *) program="$PWD/$build/bench/system_stream_bench" ;;
esac
if [ "$(id -u)" -eq 0 ]; then
    exec unshare -n bash -c "$inner" inner "$program" "$@"
else
    exec unshare -rn bash -c "$inner" inner "$program" "$@"
fi
