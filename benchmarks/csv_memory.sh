#!/usr/bin/env bash
# Formats 1,000,000 and 10,000,000 rows with the CSV writer into a sink that discards them, each
# in its own process, and prints throughput and peak memory. Builds the program when needed.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${ZORVIK_BUILD_DIR:-build}"
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  scripts/build
fi
cmake --build "$BUILD_DIR" --target csv-memory -j "$(nproc)" >/dev/null
for rows in 1000000 10000000; do
  "$BUILD_DIR/benchmarks/csv/csv-memory" "$rows"
done
