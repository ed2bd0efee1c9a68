#!/usr/bin/env bash
# The main job: builds Brennic in release mode and runs the verification benchmark, which signs a
# chain of blocks, verifies and stores it in a real register.db, and prints the cost per block
# beside the raw signature check.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DBRENNIC_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target brennic-bench
exec build/release/bench/brennic-bench "$@"
