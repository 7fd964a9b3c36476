#!/usr/bin/env bash
# Prints the per-call cost of the thread identifier and the colour lookups after their first
# call. Builds the program when needed.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${ZORVIK_BUILD_DIR:-build}"
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  scripts/build
fi
cmake --build "$BUILD_DIR" --target support-hot-path -j "$(nproc)" >/dev/null
"$BUILD_DIR/benchmarks/support/support-hot-path" "$@"
