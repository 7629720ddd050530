#!/usr/bin/env bash
# The integral-field example: a generated MUSE-layout cube (30 x 30 spaxels,
# a rotating disc whose dispersion falls outwards, two dead spaxels, a slab
# of missing planes), binned to S/N 30, every bin fitted on all cores, and
# the maps drawn.
#
#   bash examples/cube_example.sh [BUILD]     (BUILD: the build directory, default build)
#
# Everything goes into BUILD/cube-example/, made afresh; the maps' overview is
# BUILD/cube-example/png/overview.png. See the README's section
# "Integral-field cubes".
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-build}
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
PY=/usr/bin/python3
[ -x "$PY" ] || PY=python3

if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$BUILD" --target korvandel korvandel_example -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
DIR="$BUILD/cube-example"
rm -rf "$DIR"
mkdir -p "$DIR"
cd "$DIR"

# The small base and configuration of the example generator, and the cube
# made of them (the generator of the tests' cubes).
"$BUILD/bin/korvandel_example" ex --tiny >/dev/null
"$PY" - "$ROOT" <<'PYEOF'
import sys
sys.path.insert(0, sys.argv[1] + "/tests/tools/cube")
import cube_fixtures as cf
cf.make_cube("galaxy_cube.fits", "muse", "ex/base_list.txt", "ex/base", ny=30, nx=30,
             masked=((4, 25), (22, 6)), sn0=16.0)
PYEOF

export KORVANDEL_BIN="$BUILD/bin/korvandel"
"$PY" "$ROOT/tools/korvandel-prep" cube galaxy_cube.fits --out bins --z 0.02 \
    --sn-window 4440 4480 --target-sn 30 \
    --grid bins/grid.in --config ex/config_example.txt --base ex/base_list.txt --base-dir ex/base
(cd bins && "$PY" "$ROOT/tools/korvandel-batch" run grid.in)
"$PY" "$ROOT/tools/korvandel-maps" bins -o maps.fits --png png
echo "Maps in $DIR/maps.fits; PNG maps in $DIR/png (overview.png: all of them)"
