#!/usr/bin/env bash
# Installs what is missing, builds the release configuration and starts the server (on port 8004,
# listening on 127.0.0.1 only). Arguments are passed on to the server: `bash scripts/run.sh --help`.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DTALVO_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target qvDataServer
exec build/qvDataServer "$@"
