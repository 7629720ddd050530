#!/usr/bin/env bash
# Two commits of the program side by side on NGC 3522: builds both from git
# (each commit's tree unpacked by git archive into a temporary directory),
# then runs the careful and the quick configuration with each, interleaved
# and pinned to one core, and prints the
# whole-process times and their ratio (new / old). Every pair of results
# files and logs is compared, timing lines aside.
#
#   bench/validation/side_by_side.sh [--old COMMIT] [--new COMMIT] [--path P]
#       [--reps N] [--cpu C] [--dl DL] [--seed S] [--data DIR] [--work DIR]
#       [--callgrind] [--jobs J]
#
#   --old COMMIT   the reference (default 5b5609b)
#   --new COMMIT   the program measured (default HEAD: committed work only)
#   --path P       the vector path of both builds: native, avx512, avx2 (default)
#                  or sse2 (KORVANDEL_SIMD_PATH)
#   --reps N       repeats of each pair (default 3)
#   --cpu C        the core of taskset (default 2)
#   --dl DL        step of the fitting grid (default 1.0, as the validation)
#   --seed S       random seed (default -20240612)
#   --data DIR     the shared test data (default ../shared/data)
#   --work DIR     builds, grids, results and logs (default build/side-by-side)
#   --callgrind    also one run of each program and configuration under
#                  valgrind --tool=callgrind: instructions executed, which do
#                  not depend on the load of the machine (about 50 times slower;
#                  the four runs go side by side)
#   --jobs J       build parallelism (default 4)
#   --validation   also run_validation.sh with each program (WORK/validation-old,
#                  -new) and compare its results files and logs, timing lines aside
#
# Both programs read the configurations of the old commit (examples/configs),
# so that a change of the shipped presets does not enter the comparison.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root"
old=5b5609b
new=HEAD
path=avx2
reps=3
cpu=2
dl=1.0
seed=-20240612
data=../shared/data
work=build/side-by-side
callgrind=0
validation=0
jobs=4
while [ $# -gt 0 ]; do
  case $1 in
    --old) old=$2; shift 2 ;;
    --new) new=$2; shift 2 ;;
    --path) path=$2; shift 2 ;;
    --reps) reps=$2; shift 2 ;;
    --cpu) cpu=$2; shift 2 ;;
    --dl) dl=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --data) data=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --callgrind) callgrind=1; shift ;;
    --jobs) jobs=$2; shift 2 ;;
    --validation) validation=1; shift ;;
    *) sed -n '2,31p' "${BASH_SOURCE[0]}"; exit 2 ;;
  esac
done
if [ ! -f "$data/miles/base_miles156.txt" ]; then
  echo "no shared data in $data (give --data DIR)"; exit 1
fi
case $data in /*) ;; *) data=$root/$data ;; esac
mkdir -p "$work"
work=$(cd "$work" && pwd)

# One build per commit, kept between calls (keyed by the commit and the path).
build() {  # commit -> prints the program's path
  local sha dir
  sha=$(git rev-parse --short=12 "$1^{commit}")
  dir=$work/build-$sha-$path
  if [ ! -x "$dir/bin/korvandel" ]; then
    local src
    src=$(mktemp -d "${TMPDIR:-/tmp}/korvandel-src.XXXXXX")
    mkdir "$src/tree"
    git archive "$sha" | tar -x -C "$src/tree"
    cmake -S "$src/tree" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DKORVANDEL_SIMD_PATH="$path" \
      -DKORVANDEL_BENCH=OFF > "$work/cmake-$sha.log" 2>&1
    cmake --build "$dir" -j "$jobs" --target korvandel > "$work/build-$sha.log" 2>&1
    mkdir -p "$dir/configs"
    cp "$src/tree/examples/configs/"*.txt "$dir/configs/"
    rm -rf "$src"
  fi
  echo "$dir"
}
echo "building $old and $new ($path) ..."
dir_old=$(build "$old")
dir_new=$(build "$new")
prog_old=$dir_old/bin/korvandel
prog_new=$dir_new/bin/korvandel

ln -sfn "$data" "$work/data"
mkdir -p "$work/out" "$work/logs"
grid() {  # preset tag -> grid file
  local g=$work/grid_$1_$2.in
  sed -e "s#\.\./shared/data/#$work/data/#g" -e "s#^build/validation/out/#$work/out/#" \
    -e "s#^-20240612 #$seed #" -e "s#^1\.0 \( *\[dl\)#$dl\1#" \
    -e "s#'bench/validation/config_careful.txt'#'$dir_old/configs/$1.txt'#" \
    -e "s# ngc3522\.out\$# ngc3522_$1_$2.out#" bench/validation/grid_ngc3522.in > "$g"
  echo "$g"
}

# Timing lines: line 46 of a results file, the *...TIME> lines of a log. The
# names that tell the two programs' files apart (_old/_new in the results
# names, validation-old/-new in the paths, which the results files cut short)
# are made the same before the comparison.
strip_times() {
  grep -v -e '\[idt_all, wdt_TotTime' -e '^\*[A-Za-z]*TIME>' "$1" |
    sed -E 's#validation-(ol?d?|ne?w?)#validation-X#g; s#_(old|new)\.out#.out#g'
}
same=1
compare() {  # preset
  local a b
  for kind in out log; do
    if [ $kind = out ]; then a=$work/out/ngc3522_$1_old.out; b=$work/out/ngc3522_$1_new.out
    else a=$work/logs/$1_old.log; b=$work/logs/$1_new.log; fi
    if ! cmp -s <(strip_times "$a") <(strip_times "$b"); then
      echo "  DIFFERENT: $a $b (timing lines aside)"; same=0
    fi
  done
}

times=$work/times.txt
: > "$times"
echo "interleaved runs on core $cpu, $reps repeats, dl $dl, seed $seed (wall s, CPU s):"
for r in $(seq 1 "$reps"); do
  for preset in careful quick; do
    for tag in old new; do
      prog=$prog_old; [ $tag = new ] && prog=$prog_new
      g=$(grid $preset $tag)
      start=$(date +%s.%N)
      TIMEFORMAT='%U %S'
      cpu_s=$( { time taskset -c "$cpu" "$prog" < "$g" > "$work/logs/${preset}_$tag.log" \
        2> "$work/logs/${preset}_$tag.err"; } 2>&1 )
      end=$(date +%s.%N)
      wall=$(echo "$end - $start" | bc -l)
      cpu_tot=$(echo "$cpu_s" | awk '{print $1 + $2}')
      printf '%s %s %s %.3f %.3f\n' "$r" "$preset" "$tag" "$wall" "$cpu_tot" | tee -a "$times"
    done
    compare $preset
  done
done

echo
echo "| configuration | $old wall min / median | $new wall min / median | ratio of min / median | CPU ratio (min) |"
echo "|---|---|---|---|---|"
for preset in careful quick; do
  awk -v p=$preset '
    function med(a, n,   i, j, t) {  # median of a[1..n]
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    $2 == p && $3 == "old" { o[++no] = $4; oc[no] = $5 }
    $2 == p && $3 == "new" { w[++nn] = $4; wc[nn] = $5 }
    END {
      mo = med(o, no); mn = med(w, nn); lo = o[1]; ln = w[1]
      co = med(oc, no); cn = med(wc, nn); lco = oc[1]; lcn = wc[1]
      printf "| %s | %.2f / %.2f | %.2f / %.2f | %.3f / %.3f | %.3f |\n", p, lo, mo, ln, mn, ln / lo, mn / mo, lcn / lco
    }' "$times"
done
if [ $same -eq 1 ]; then
  echo "results files and logs: identical but for their timing lines"
else
  echo "results files or logs DIFFER (see above)"
fi

if [ $validation -eq 1 ]; then
  echo
  echo "validation runs (run_validation.sh) with each program ..."
  for tag in old new; do
    prog=$prog_old; [ $tag = new ] && prog=$prog_new
    bash bench/validation/run_validation.sh --data "$data" --bin "$prog" \
      --work "$work/validation-$tag" > "$work/validation-$tag.txt"
  done
  vsame=1
  for a in "$work"/validation-old/out/*.out "$work"/validation-old/*.log; do
    b=$work/validation-new/${a#"$work"/validation-old/}
    if ! cmp -s <(strip_times "$a") <(strip_times "$b"); then
      echo "  DIFFERENT: $a $b (timing lines aside)"; vsame=0
    fi
  done
  n=$(ls "$work"/validation-old/out/*.out "$work"/validation-old/*.log | wc -l)
  if [ $vsame -eq 1 ]; then
    echo "validation: $n results files and logs identical but for their timing lines"
  else
    echo "validation: results files or logs DIFFER"
  fi
fi

if [ $callgrind -eq 1 ]; then
  if ! command -v valgrind > /dev/null; then echo "(no valgrind)"; exit 0; fi
  echo
  echo "callgrind (instructions executed, one run each, side by side) ..."
  pids=()
  for preset in careful quick; do
    for tag in old new; do
      prog=$prog_old; [ $tag = new ] && prog=$prog_new
      g=$(grid $preset cg_$tag)
      valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.$preset.$tag" \
        "$prog" < "$g" > "$work/logs/${preset}_cg_$tag.log" 2> "$work/logs/${preset}_cg_$tag.valgrind" &
      pids+=($!)
    done
  done
  for p in "${pids[@]}"; do wait "$p"; done
  echo "| configuration | $old instructions | $new instructions | ratio |"
  echo "|---|---|---|---|"
  for preset in careful quick; do
    io=$(grep -m1 '^summary:' "$work/callgrind.$preset.old" | awk '{print $2}')
    in=$(grep -m1 '^summary:' "$work/callgrind.$preset.new" | awk '{print $2}')
    printf '| %s | %s | %s | %.3f |\n' "$preset" "$io" "$in" "$(echo "$in / $io" | bc -l)"
  done
fi
