#!/usr/bin/env bash
# VERIFY in 4 parts at once plus the combining step against one VERIFY, side by side on the
# same warm corpus, in alternating rounds:
#
#   bench/verify_parts.sh [BINARY] [CORPUS ...]   (default build/vendrel; corpora: small big)
#
# Once per corpus: GEN of the definition and PLAN into PARTS parts (default 4). Each of REPS
# rounds (default 5) then runs: one VERIFY over the tree; the PARTS report parts at once, each
# with VENDREL_THREADS a PARTS-th of the CPUs; the combining step. Prints the median wall
# times (taken around /usr/bin/time, which adds about a
# millisecond), the whole (parts + combining step) over VERIFY, the combining step's share of the
# whole, and the peak resident memory (/usr/bin/time) of VERIFY and of the combining step.
# Checks in every round that the combined report is VERIFY's. The corpora are those of
# bench/gen.sh, in ${BASE_DIR:-/tmp}/vendrel-bench.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin=${1:-$root/build/vendrel}
[ $# -gt 0 ] && shift
corpora=${*:-small big}
base=${BASE_DIR:-/tmp}/vendrel-bench
reps=${REPS:-5}
parts=${PARTS:-4}
cpus=$(nproc)
threads=$(( cpus / parts > 0 ? cpus / parts : 1 ))
export LC_ALL=C
mkdir -p "$base"
. "$root/bench/corpus.sh"

# Wall seconds (to 0.01 s) and peak resident KiB of one run of "$@", its stdout to $out.
timed() {
  /usr/bin/time -f '%e %M' -o "$base/time.txt" "$@" >"$out" 2>/dev/null || true
  cat "$base/time.txt"
}
now() { date +%s.%N; }
median() { sort -n | awk '{a[NR]=$1} END {printf "%.3f", a[int((NR+1)/2)]}'; }

echo "$cpus CPUs; $parts parts of VENDREL_THREADS=$threads"
printf '%-6s %3s | %7s %7s %7s %7s | %6s %6s | %7s %7s\n' corpus n VERIFY parts combine \
  whole W/V C/W "KiB V" "KiB C"
for name in $corpora; do
  make_named_corpus "$name"
  dir="$base/$name"
  find "$dir" -type f -print0 | xargs -0 cat >/dev/null  # warm the cache
  work="$base/verify-parts-$name"
  rm -rf "$work"
  mkdir -p "$work/reports"
  "$bin" -t GEN -s "$dir" -o "$work/def.json" >/dev/null 2>&1
  "$bin" -t PLAN -s "$dir" -o "$work/plan.json" --parts "$parts" >/dev/null
  tv=() tk=() tc=() tw=() mv=() mc=()
  for _ in $(seq "$reps"); do
    rm -f "$work"/reports/*
    out="$work/one.txt"
    ts=$(now)
    read -r _ m < <(timed "$bin" -t VERIFY -s "$dir" -o "$work/def.json"); mv+=("$m")
    t0=$(now)
    tv+=("$(echo "$t0 - $ts" | bc -l)")
    pids=()
    for k in $(seq 0 $(( parts - 1 ))); do
      VENDREL_THREADS=$threads "$bin" -t VERIFY -s "$dir" -o "$work/def.json" \
        --plan "$work/plan.json" --part "$k" --report "$work/reports/r$k.jsonl" >/dev/null 2>&1 &
      pids+=($!)
    done
    for pid in "${pids[@]}"; do wait "$pid"; done
    t1=$(now)
    out="$work/combined.txt"
    read -r t m < <(timed "$bin" -t VERIFY -o "$work/def.json" --plan "$work/plan.json" \
      --reports "$work/reports"); mc+=("$m")
    t2=$(now)
    tc+=("$(echo "$t2 - $t1" | bc -l)")
    cmp -s "$work/one.txt" "$work/combined.txt" || { echo "reports differ" >&2; exit 1; }
    tk+=("$(echo "$t1 - $t0" | bc -l)"); tw+=("$(echo "$t2 - $t0" | bc -l)")
  done
  v=$(printf '%s\n' "${tv[@]}" | median)
  c=$(printf '%s\n' "${tc[@]}" | median)
  w=$(printf '%s\n' "${tw[@]}" | median)
  printf '%-6s %3d | %7.3f %7.3f %7.3f %7.3f | %6.2f %6.2f | %7.0f %7.0f\n' "$name" "$reps" \
    "$v" "$(printf '%s\n' "${tk[@]}" | median)" "$c" "$w" "$(echo "$w / $v" | bc -l)" \
    "$(echo "$c / $w" | bc -l)" "$(printf '%s\n' "${mv[@]}" | median)" \
    "$(printf '%s\n' "${mc[@]}" | median)"
done
rm -f "$base/time.txt"
