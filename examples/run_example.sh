#!/usr/bin/env bash
# The shipped example: makes a synthetic base and a mock galaxy with the
# project's own generator, fits the mock in the three run modes, and draws the
# plots.
#
#   bash examples/run_example.sh [BUILD]     (BUILD: the build directory, default build)
#
# Everything goes into BUILD/example/, made afresh; see the README's section
# "A first run: the example".
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-build}
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac

if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$BUILD" --target korvandel korvandel_example -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
BIN="$BUILD/bin"
DIR="$BUILD/example"

rm -rf "$DIR"
"$BIN/korvandel_example" "$DIR"
cd "$DIR"
echo "Example inputs written to $DIR:"
echo "  base/ (18 components) and base_list.txt, spectra/mock_galaxy.txt, masks/mask_example.txt,"
echo "  config_example.txt, grid_fit.in, grid_fxk.in, grid_pdf.in, truth.json"

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }
total_start=$(now)
for mode in fit fxk pdf; do
  start=$(now)
  # The program reads its grid file on standard input and writes every
  # message on standard output; the log keeps them.
  if ! "$BIN/korvandel" < "grid_$mode.in" > "log_$mode.txt"; then
    echo "korvandel failed on grid_$mode.in; the end of log_$mode.txt says why:" >&2
    tail -n 20 "log_$mode.txt" >&2
    exit 1
  fi
  printf '  %-4s run done in %5s s  (messages in %s)\n' \
    "$(echo "$mode" | tr a-z A-Z)" "$(since "$start")" "log_$mode.txt"
done
echo "The three runs took $(since "$total_start") s."

PY=${PYTHON:-/usr/bin/python3}
[ -x "$PY" ] || PY=python3
outputs="out/mock_fit.out out/mock_fxk.out out/mock_pdf.chains"
if "$PY" -c 'import numpy, matplotlib' 2>/dev/null; then
  echo
  "$PY" "$ROOT/examples/compare_truth.py" truth.json $outputs
  echo
  "$PY" "$ROOT/tools/korvandel-plot" $outputs --truth truth.json --zoom -o plots/ | sed 's/^/  /'
  plots="  plots:   $DIR/plots/ (mock_fit.out.png, mock_fxk.out.png, mock_pdf.chains.png)"
else
  plots="  plots:   none: numpy and matplotlib are missing (apt-get install python3-numpy python3-matplotlib)"
fi
echo
echo "Results of the example:"
echo "  FIT:     $DIR/out/mock_fit.out"
echo "  FXK:     $DIR/out/mock_fxk.out"
echo "  PDF:     $DIR/out/mock_pdf.chains"
echo "$plots"
echo "  truth:   $DIR/truth.json"
