#!/usr/bin/env bash
# Longest-first scheduling against selection order, in the same run.
#
# A suite of eight short cases followed by two long ones (sleep-based, no SQL)
# runs at -j 4, alternately in selection order and longest first (--timings
# with the durations of a first run), and the script prints the wall times and
# their ratio. In selection order the long cases start last and one worker
# finishes long after the others; longest first, they start at once.
#
# Usage: bench/longest_first.sh [BUILD_DIR] [ROUNDS]   (default build/gcc, 2)
set -euo pipefail

build=${1:-build/gcc}
rounds=${2:-2}
vantrel=$build/bin/vantrel
dovrix=$build/bin/dovrix-mariadb
[[ -x $vantrel && -x $dovrix ]] || { echo "build $build first (vantrel, dovrix-mariadb)" >&2; exit 2; }

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/cases/bench/t" "$root/cases/bench/r" "$root/runs"
for i in 1 2 3 4 5 6 7 8; do
  printf 'sleep 1;\necho short %s;\n' "$i" >"$root/cases/bench/t/short$i.test"
  printf 'short %s\n' "$i" >"$root/cases/bench/r/short$i.result"
done
for i in 1 2; do
  printf 'sleep 4;\necho long %s;\n' "$i" >"$root/cases/bench/t/long$i.test"
  printf 'long %s\n' "$i" >"$root/cases/bench/r/long$i.result"
done
# Selection order puts the long cases last, after the short ones.
printf '%s\n' bench.short{1..8} bench.long{1..2} >"$root/order.txt"

calc() { awk "BEGIN { print $1 }"; }

# Wall time of one run in seconds; extra arguments go to vantrel.
run() {
  local start end
  start=$(date +%s.%N)
  "$vantrel" --dovrix "$dovrix" --run-dir "$root/runs" --test-root "$root" \
    --case-list order.txt -j 4 "$@" 2>/dev/null
  end=$(date +%s.%N)
  calc "$end - $start"
}

# A first run records the durations; it also warms the data directory cache.
run --timings "$root/timings.txt" >/dev/null
selection=0
longest=0
for ((r = 1; r <= rounds; r++)); do
  s=$(run)
  l=$(run --timings "$root/timings.txt")
  printf 'round %d: selection order %.2fs, longest first %.2fs\n' "$r" "$s" "$l"
  selection=$(calc "$selection + $s")
  longest=$(calc "$longest + $l")
done
printf 'selection order %.2fs, longest first %.2fs, ratio %.2f\n' \
  "$(calc "$selection / $rounds")" "$(calc "$longest / $rounds")" "$(calc "$selection / $longest")"
