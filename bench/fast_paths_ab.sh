#!/usr/bin/env bash
# Two builds compared with each fast path turned off in turn: for every switch of
# VENDREL_SLOW (and for none and all), alternating rounds of A and B to a new output and again
# over the definition each wrote, so that what a path gains can be seen to hold from one build
# to the next.
#
#   bench/fast_paths_ab.sh A_BINARY B_BINARY [CORPUS ...]   (default: small mixed)
#
# REPS rounds (default 5) per switch and corpus, default settings but the switch. Prints per
# switch and corpus the medians of A and B (new and again), the median of the rounds' B / A
# and the range of those ratios: a difference counts only where the range leaves 1 out.
# PATHS overrides the list of switches ("none" is every path on). The corpora are those of
# bench/gen.sh, in ${BASE_DIR:-/tmp}/vendrel-bench.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
[ $# -ge 2 ] || { sed -n 2,13p "${BASH_SOURCE[0]}" >&2; exit 2; }
a=$1 b=$2
shift 2
corpora=${*:-small mixed}
base=${BASE_DIR:-/tmp}/vendrel-bench
reps=${REPS:-5}
paths=${PATHS:-none walk_thread worker_tables index_lookahead packed map_definition read_in_pieces encode_in_chunks write_behind write_ahead background_sync all}
export LC_ALL=C
mkdir -p "$base"
. "$root/bench/corpus.sh"

# Median and range (min..max) of the numbers on standard input.
stats() { sort -g | awk '{v[NR]=$1} END {m = NR % 2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2;
  printf "%.3f %.3f..%.3f\n", m, v[1], v[NR]}'; }

printf '%-16s %-6s | %7s %7s %6s %13s | %7s %7s %6s %13s\n' switch corpus A B B/A range \
  "A again" "B again" B/A range
for name in $corpora; do
  make_named_corpus "$name"
  dir="$base/$name"
  find "$dir" -type f -print0 | xargs -0 cat >/dev/null  # warm the cache
  for path in $paths; do
    slow=$path
    [ "$path" = none ] && slow=
    ta=() tb=() ra=() rb=() q=() qr=()
    for _ in $(seq "$reps"); do
      rm -f "$base/a.json" "$base/b.json"
      x=$(VENDREL_SLOW=$slow run_time "$a" -t GEN -s "$dir" -o "$base/a.json")
      y=$(VENDREL_SLOW=$slow run_time "$b" -t GEN -s "$dir" -o "$base/b.json")
      xr=$(VENDREL_SLOW=$slow run_time "$a" -t GEN -s "$dir" -o "$base/a.json")
      yr=$(VENDREL_SLOW=$slow run_time "$b" -t GEN -s "$dir" -o "$base/b.json")
      ta+=("$x") tb+=("$y") ra+=("$xr") rb+=("$yr")
      q+=("$(echo "$y / $x" | bc -l)") qr+=("$(echo "$yr / $xr" | bc -l)")
    done
    read -r ma _ < <(printf '%s\n' "${ta[@]}" | stats)
    read -r mb _ < <(printf '%s\n' "${tb[@]}" | stats)
    read -r mra _ < <(printf '%s\n' "${ra[@]}" | stats)
    read -r mrb _ < <(printf '%s\n' "${rb[@]}" | stats)
    read -r mq rq < <(printf '%s\n' "${q[@]}" | stats)
    read -r mqr rqr < <(printf '%s\n' "${qr[@]}" | stats)
    printf '%-16s %-6s | %7.3f %7.3f %6.2f %13s | %7.3f %7.3f %6.2f %13s\n' "$path" "$name" \
      "$ma" "$mb" "$mq" "$rq" "$mra" "$mrb" "$mqr" "$rqr"
  done
done
rm -f "$base/a.json" "$base/b.json"
