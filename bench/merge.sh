#!/usr/bin/env bash
# MERGE of PARTS parts (default 4) against GEN to a new output, on the same warm corpus, for
# two builds in alternating rounds:
#
#   bench/merge.sh A_BINARY B_BINARY [CORPUS ...]   (default corpus: small)
#
# The plan and the parts are made once with A. Each of REPS rounds (default 7) runs GEN new
# with A, MERGE new with A, MERGE new with B. Prints the medians, their spread (min-max),
# B / A and B / GEN. The corpora are those of bench/gen.sh, in ${BASE_DIR:-/tmp}/vendrel-bench.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
[ $# -ge 2 ] || { sed -n 2,9p "${BASH_SOURCE[0]}" >&2; exit 2; }
a=$1 b=$2
shift 2
corpora=${*:-small}
base=${BASE_DIR:-/tmp}/vendrel-bench
reps=${REPS:-7}
parts=${PARTS:-4}
export LC_ALL=C
. "$root/bench/corpus.sh"

spread() { sort -n | awk '{v[NR]=$1} END{printf "%.3f-%.3f", v[1], v[NR]}'; }
printf '%-6s %5s | %15s %15s %15s | %5s %5s\n' corpus rounds GEN "MERGE A" "MERGE B" B/A B/GEN
for name in $corpora; do
  make_named_corpus "$name"
  dir="$base/$name"
  find "$dir" -type f -print0 | xargs -0 cat >/dev/null  # warm the cache
  work="$base/merge-$name"
  rm -rf "$work"
  mkdir -p "$work/parts"
  "$a" -t PLAN -s "$dir" -o "$work/plan.json" --parts "$parts" >/dev/null
  for k in $(seq 0 $(( parts - 1 ))); do
    "$a" -t GEN -s "$dir" -o "$work/parts/p$k.json" --plan "$work/plan.json" --part "$k" \
      >/dev/null 2>&1
  done
  tg=() ta=() tb=()
  for _ in $(seq "$reps"); do
    rm -f "$work/g.json" "$work/a.json" "$work/b.json"
    tg+=("$(run_time "$a" -t GEN -s "$dir" -o "$work/g.json")")
    ta+=("$(run_time "$a" -t MERGE --plan "$work/plan.json" -s "$work/parts" -o "$work/a.json")")
    tb+=("$(run_time "$b" -t MERGE --plan "$work/plan.json" -s "$work/parts" -o "$work/b.json")")
  done
  mg=$(printf '%s\n' "${tg[@]}" | median)
  ma=$(printf '%s\n' "${ta[@]}" | median)
  mb=$(printf '%s\n' "${tb[@]}" | median)
  printf '%-6s %5d | %6.3f %-8s %6.3f %-8s %6.3f %-8s | %5.2f %5.2f\n' "$name" "$reps" \
    "$mg" "($(printf '%s\n' "${tg[@]}" | spread))" "$ma" "($(printf '%s\n' "${ta[@]}" | spread))" \
    "$mb" "($(printf '%s\n' "${tb[@]}" | spread))" \
    "$(echo "$mb / $ma" | bc -l)" "$(echo "$mb / $mg" | bc -l)"
  rm -rf "$work"
done
