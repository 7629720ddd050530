#!/usr/bin/env bash
# Runs every benchmark program built into BUILD/bench (default build/bench).
# Usage: bash bench/run_all.sh [BUILD] [extra Google Benchmark flags...]
set -euo pipefail
build=${1:-build}
shift || true
dir="$build/bench"
if [ ! -d "$dir" ]; then
  echo "No benchmarks in $dir: is Google Benchmark installed (libbenchmark-dev)?" >&2
  exit 1
fi
status=0
for b in "$dir"/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" "$@" || status=1
done
exit $status
