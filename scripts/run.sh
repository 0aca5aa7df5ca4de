#!/usr/bin/env bash
# Installs what is missing, builds the release configuration and starts the server.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DTALVO_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)"
if [ -x build/qvDataServer ]; then
    exec build/qvDataServer "$@"
fi
echo "Built the libraries; the server's entry point (qvDataServer) is not part of this tree yet."
