#!/usr/bin/env bash
# Builds zorbjoin and runs it on the example object files.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=Release -DZORB_TESTS=OFF >/dev/null
cmake --build build/demo -j "$jobs" >/dev/null
./build/demo/zorbjoin "$@" </dev/null
