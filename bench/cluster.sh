#!/usr/bin/env bash
# PLAN + 4 parts at once + MERGE against one GEN, side by side on the same warm corpus, in
# alternating rounds:
#
#   bench/cluster.sh [BINARY] [CORPUS ...]   (default build/vendrel; corpora: mixed small)
#
# Each of REPS rounds (default 5) runs: GEN to a new output; GEN again over what it wrote (its
# re-run); PLAN into PARTS parts (default 4); the parts at once, each with VENDREL_THREADS a
# PARTS-th of the CPUs; MERGE into a new output; MERGE again over what it wrote. Prints the
# median wall times, PLAN's and the whole's (PLAN + parts + MERGE) ratio to GEN, the peak
# resident memory (/usr/bin/time) of GEN's re-run and of both MERGEs, and the largest part's
# work over the average, from the plan. Default settings otherwise. The corpora are those of
# bench/gen.sh, in ${BASE_DIR:-/tmp}/vendrel-bench.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin=${1:-$root/build/vendrel}
[ $# -gt 0 ] && shift
corpora=${*:-mixed small}
base=${BASE_DIR:-/tmp}/vendrel-bench
reps=${REPS:-5}
parts=${PARTS:-4}
cpus=$(nproc)
threads=$(( cpus / parts > 0 ? cpus / parts : 1 ))
export LC_ALL=C
mkdir -p "$base"
. "$root/bench/corpus.sh"

# Wall seconds and peak resident KiB of one run of "$@".
timed() { /usr/bin/time -f '%e %M' -o "$base/time.txt" "$@" >/dev/null 2>&1; cat "$base/time.txt"; }
now() { date +%s.%N; }

echo "$cpus CPUs; $parts parts of VENDREL_THREADS=$threads"
printf '%-6s %3s | %6s %6s %6s %6s %6s %6s | %5s %5s | %7s %7s %7s | %5s\n' corpus n GEN \
  "GEN re" PLAN parts MERGE whole P/G W/G "KiB re" "KiB M" "KiB Mre" max/av
for name in $corpora; do
  make_named_corpus "$name"
  dir="$base/$name"
  find "$dir" -type f -print0 | xargs -0 cat >/dev/null  # warm the cache
  work="$base/cluster-$name"
  rm -rf "$work"
  mkdir -p "$work/parts"
  tg=() tr=() tp=() tk=() tm=() tw=() mr=() mm=() mmr=() balance=()
  for _ in $(seq "$reps"); do
    rm -f "$work/g.json" "$work/m.json" "$work"/parts/*
    read -r t _ < <(timed "$bin" -t GEN -s "$dir" -o "$work/g.json"); tg+=("$t")
    read -r t m < <(timed "$bin" -t GEN -s "$dir" -o "$work/g.json"); tr+=("$t"); mr+=("$m")
    t0=$(now)
    "$bin" -t PLAN -s "$dir" -o "$work/plan.json" --parts "$parts" >/dev/null
    t1=$(now)
    pids=()
    for k in $(seq 0 $(( parts - 1 ))); do
      VENDREL_THREADS=$threads "$bin" -t GEN -s "$dir" -o "$work/parts/p$k.json" \
        --plan "$work/plan.json" --part "$k" >/dev/null 2>&1 &
      pids+=($!)
    done
    for pid in "${pids[@]}"; do wait "$pid"; done
    t2=$(now)
    read -r t m < <(timed "$bin" -t MERGE --plan "$work/plan.json" -s "$work/parts" \
      -o "$work/m.json"); tm+=("$t"); mm+=("$m")
    t3=$(now)
    tp+=("$(echo "$t1 - $t0" | bc -l)"); tk+=("$(echo "$t2 - $t1" | bc -l)")
    tw+=("$(echo "$t3 - $t0" | bc -l)")
    read -r _ m < <(timed "$bin" -t MERGE --plan "$work/plan.json" -s "$work/parts" \
      -o "$work/m.json"); mmr+=("$m")
    balance+=("$(python3 -c 'import json,sys
r=[x["work"] for x in json.load(open(sys.argv[1]))["ranges"]]
print(max(r)*len(r)/sum(r))' "$work/plan.json")")
  done
  g=$(printf '%s\n' "${tg[@]}" | median)
  p=$(printf '%s\n' "${tp[@]}" | median)
  w=$(printf '%s\n' "${tw[@]}" | median)
  printf '%-6s %3d | %6.3f %6.3f %6.3f %6.3f %6.3f %6.3f | %5.2f %5.2f | %7.0f %7.0f %7.0f | %5.3f\n' \
    "$name" "$reps" "$g" "$(printf '%s\n' "${tr[@]}" | median)" "$p" \
    "$(printf '%s\n' "${tk[@]}" | median)" "$(printf '%s\n' "${tm[@]}" | median)" "$w" \
    "$(echo "$p / $g" | bc -l)" "$(echo "$w / $g" | bc -l)" \
    "$(printf '%s\n' "${mr[@]}" | median)" "$(printf '%s\n' "${mm[@]}" | median)" \
    "$(printf '%s\n' "${mmr[@]}" | median)" "$(printf '%s\n' "${balance[@]}" | median)"
done
rm -f "$base/time.txt"
