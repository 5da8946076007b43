#!/usr/bin/env bash
# UPDATE against GEN, side by side on the same warm corpus, in alternating rounds:
#
#   bench/update.sh [BINARY] [CORPUS ...]    (default build/vendrel; corpora: small mixed big
#                                             huge; default small mixed big)
#
# Each of REPS rounds (default 5) runs: GEN to a new output; GEN again over what it wrote;
# UPDATE over an unchanged tree (after an unmeasured UPDATE that settles the files touched in
# the round before, which its last run saw within the margin); then `touch` on 1 % of the
# files and UPDATE again; and UPDATE's floor, what no run over the tree can go below: PLAN's
# walk of the tree (every file's status, no file read) plus writing a file of the
# definition's size with a sync (dd conv=fsync), both measured in the same round. Prints the
# median wall times, the ratios to GEN's re-run and of UPDATE to its floor, and the peak
# resident memory (/usr/bin/time) of the re-run and of UPDATE. Default settings. The corpora
# are those of bench/gen.sh, in ${BASE_DIR:-/tmp}/vendrel-bench.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin=${1:-$root/build/vendrel}
[ $# -gt 0 ] && shift
corpora=${*:-small mixed big}
base=${BASE_DIR:-/tmp}/vendrel-bench
reps=${REPS:-5}
export LC_ALL=C
mkdir -p "$base"
. "$root/bench/corpus.sh"

# Wall seconds (to the millisecond: /usr/bin/time gives hundredths) and peak resident KiB of
# one run of "$@".
timed() {
  local t0 t1
  t0=$(date +%s.%N)
  /usr/bin/time -f '%M' -o "$base/time.txt" "$@" >/dev/null 2>&1
  t1=$(date +%s.%N)
  printf '%.3f %s\n' "$(echo "$t1 - $t0" | bc -l)" "$(cat "$base/time.txt")"
}

printf '%-6s %5s | %7s %7s %7s %7s | %6s %6s | %6s %6s %6s %6s | %8s %8s %8s\n' corpus rounds \
  GEN "GEN re" UPDATE "UPD 1%" "U/re" "U1/re" walk write floor "U/fl" "KiB re" "KiB U" "KiB U1"
for name in $corpora; do
  make_named_corpus "$name"
  dir="$base/$name"
  find "$dir" -type f -print0 | xargs -0 cat >/dev/null  # warm the cache
  files=$(find "$dir" -type f | wc -l)
  find "$dir" -type f | sort | awk -v n=$(( files / 100 )) 'NR <= n' >"$base/touch.txt"
  rm -f "$base/g.json" "$base/u.json" "$base/.u.json.vendrel-state"
  "$bin" -t UPDATE -s "$dir" -o "$base/u.json" >/dev/null 2>&1
  tg=() tr=() tu=() t1=() mr=() mu=() m1=() tw=() td=() tf=()
  for _ in $(seq "$reps"); do
    rm -f "$base/g.json"
    read -r t _ < <(timed "$bin" -t GEN -s "$dir" -o "$base/g.json"); tg+=("$t")
    read -r t m < <(timed "$bin" -t GEN -s "$dir" -o "$base/g.json"); tr+=("$t"); mr+=("$m")
    sleep 3.5
    "$bin" -t UPDATE -s "$dir" -o "$base/u.json" >/dev/null 2>&1
    read -r t m < <(timed "$bin" -t UPDATE -s "$dir" -o "$base/u.json"); tu+=("$t"); mu+=("$m")
    xargs touch <"$base/touch.txt"
    read -r t m < <(timed "$bin" -t UPDATE -s "$dir" -o "$base/u.json"); t1+=("$t"); m1+=("$m")
    # The floor: the status walk, and the definition's size written and synced.
    read -r w _ < <(timed "$bin" -t PLAN -s "$dir" -o "$base/floor.plan" --parts 1); tw+=("$w")
    mib=$(( ($(stat -c %s "$base/u.json") + 1048575) / 1048576 ))
    read -r d _ < <(timed dd if=/dev/zero of="$base/floor.bin" bs=1M count="$mib" conv=fsync)
    td+=("$d"); tf+=("$(echo "$w + $d" | bc -l)")
    rm -f "$base/floor.bin" "$base/floor.plan"
  done
  g=$(printf '%s\n' "${tg[@]}" | median)
  r=$(printf '%s\n' "${tr[@]}" | median)
  u=$(printf '%s\n' "${tu[@]}" | median)
  o=$(printf '%s\n' "${t1[@]}" | median)
  f=$(printf '%s\n' "${tf[@]}" | median)
  printf '%-6s %5d | %7.3f %7.3f %7.3f %7.3f | %6.3f %6.3f | %6.3f %6.3f %6.3f %6.3f | %8.0f %8.0f %8.0f\n' \
    "$name" "$reps" "$g" "$r" "$u" "$o" "$(echo "$u / $r" | bc -l)" "$(echo "$o / $r" | bc -l)" \
    "$(printf '%s\n' "${tw[@]}" | median)" "$(printf '%s\n' "${td[@]}" | median)" "$f" \
    "$(echo "$u / $f" | bc -l)" \
    "$(printf '%s\n' "${mr[@]}" | median)" "$(printf '%s\n' "${mu[@]}" | median)" \
    "$(printf '%s\n' "${m1[@]}" | median)"
done
rm -f "$base/g.json" "$base/u.json" "$base/.u.json.vendrel-state" "$base/time.txt" "$base/touch.txt" \
  "$base/floor.bin" "$base/floor.plan"
