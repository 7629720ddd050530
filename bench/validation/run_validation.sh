#!/usr/bin/env bash
# Real-data validation: fits NGC 3522 (SDSS) and the four MILES mocks with the
# careful configuration, then prints the table of recovered against true
# values and the wall time of every run.
#
#   bench/validation/run_validation.sh [--data DIR] [--bin PROGRAM] [--work DIR] [--limits]
#
#   --data DIR     the shared test data (default ../shared/data, from the project root)
#   --bin PROGRAM  the program (default build/bin/korvandel)
#   --work DIR     where the grid files, logs and results go (default build/validation)
#   --limits       also run the memory check at the limits: 300 components and
#                  a 14000-point fitting grid, made by make_limits.py in
#                  WORK/limits, under /usr/bin/time -v (peak resident memory)
#
# The two grid files (NGC 3522; the mocks) run side by side, one process each.
# Everything is read from and written to the places named; nothing is copied
# into the project.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root"
data=../shared/data
bin=build/bin/korvandel
work=build/validation
limits=0
while [ $# -gt 0 ]; do
  case $1 in
    --data) data=$2; shift 2 ;;
    --bin) bin=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --limits) limits=1; shift ;;
    *) sed -n '2,16p' "${BASH_SOURCE[0]}"; exit 2 ;;
  esac
done
if [ ! -f "$data/miles/base_miles156.txt" ]; then
  echo "no shared data in $data (give --data DIR)"; exit 1
fi
if [ ! -x "$bin" ]; then
  echo "no program $bin (build it with: make build, or give --bin)"; exit 1
fi
case $data in /*) ;; *) data=$root/$data ;; esac

mkdir -p "$work/out"
# The grid files name the data by ../shared/data and the results directory by
# build/validation; the copies in WORK name them through a link WORK/data, so
# that the directory records stay short whatever DIR is.
ln -sfn "$data" "$work/data"
for g in ngc3522 mocks; do
  sed -e "s#\.\./shared/data/#$work/data/#g" -e "s#^build/validation/out/#$work/out/#" \
    bench/validation/grid_$g.in > "$work/grid_$g.in"
done

echo "Fitting NGC 3522 and the mocks (two processes; about a minute and a half) ..."
"$bin" < "$work/grid_ngc3522.in" > "$work/ngc3522.log" &
p1=$!
"$bin" < "$work/grid_mocks.in" > "$work/mocks.log" &
p2=$!
status=0
wait $p1 || status=$?
wait $p2 || status=$?
if [ $status -ne 0 ]; then
  echo "a run stopped with status $status: see $work/*.log"; exit $status
fi

python3 bench/validation/table.py "$data" "$work" ngc3522 mock01 mock02 mock03 mock04 mock01_small

if [ $limits -eq 1 ]; then
  echo
  echo "Memory at the limits (300 components, 14000 points) ..."
  python3 bench/validation/make_limits.py "$work/data" "$work/limits"
  if [ -x /usr/bin/time ]; then
    /usr/bin/time -v "$bin" < "$work/limits/grid_limits.in" > "$work/limits/limits.log" \
      2> "$work/limits/time.txt"
    grep -E 'Maximum resident|Elapsed' "$work/limits/time.txt"
  else
    echo "(no /usr/bin/time: install the package \"time\" for the peak memory)"
    "$bin" < "$work/limits/grid_limits.in" > "$work/limits/limits.log"
  fi
  grep -E '^\*(QivTIME|TotTIME)>' "$work/limits/limits.log" | cut -c1-100
fi
