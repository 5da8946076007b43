#!/usr/bin/env bash
# Alternating A/B runs of GEN: two builds, and the parallel digest peer, run in turn on the
# same warm corpus, so that a drift of the machine falls on all of them alike.
#
#   bench/ab.sh A_BINARY B_BINARY [CORPUS ...]      (corpora: small mixed big huge; default
#                                                    small mixed)
#
# For each corpus, REPS rounds (default 7) of: A to a new output, B to a new output, the
# peer (find DIR -type f -print0 | xargs -0 -P N -n K rhash --sha256, N = the CPUs, K =
# ceil(files / (8 N))); then AGAIN=1 adds A and B over the definition they wrote. Default
# settings. Prints the medians and B / A, A / peer, B / peer, and under them the range (fastest
# and slowest round) of each column. The corpora are those of bench/gen.sh, in
# ${BASE_DIR:-/tmp}/vendrel-bench; the outputs go to a directory of this run's own there, so
# that runs at once on the same corpora do not write over each other's.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
[ $# -ge 2 ] || { sed -n 2,12p "${BASH_SOURCE[0]}" >&2; exit 2; }
a=$1 b=$2
shift 2
corpora=${*:-small mixed}
base=${BASE_DIR:-/tmp}/vendrel-bench
reps=${REPS:-7}
export LC_ALL=C
command -v rhash >/dev/null 2>&1 || { echo "rhash is missing: apt-get install -y rhash" >&2; exit 1; }
mkdir -p "$base"
. "$root/bench/corpus.sh"
out=$(mktemp -d "$base/ab.XXXXXX")
trap 'rm -rf "$out"' EXIT
range() { sort -n | awk '{a[NR]=$1} END {printf "%.2f-%.2f", a[1], a[NR]}'; }

peer() { find "$1" -type f -print0 | xargs -0 -P "$2" -n "$3" rhash --sha256; }
export -f peer

cpus=$(nproc)
printf '%-6s %5s | %7s %7s %7s %6s %6s %6s' corpus rounds A B peer B/A A/peer B/peer
[ "${AGAIN:-0}" = 1 ] && printf ' | %7s %7s %6s' "A again" "B again" B/A
echo
for name in $corpora; do
  make_named_corpus "$name"
  dir="$base/$name"
  find "$dir" -type f -print0 | xargs -0 cat >/dev/null  # warm the cache
  files=$(find "$dir" -type f | wc -l)
  k=$(( (files + 8 * cpus - 1) / (8 * cpus) ))
  ta=() tb=() tp=() ra=() rb=()
  for _ in $(seq "$reps"); do
    rm -f "$out/a.json" "$out/b.json"
    ta+=("$(run_time "$a" -t GEN -s "$dir" -o "$out/a.json")")
    tb+=("$(run_time "$b" -t GEN -s "$dir" -o "$out/b.json")")
    tp+=("$(run_time bash -c 'peer "$0" "$1" "$2"' "$dir" "$cpus" "$k")")
    if [ "${AGAIN:-0}" = 1 ]; then
      ra+=("$(run_time "$a" -t GEN -s "$dir" -o "$out/a.json")")
      rb+=("$(run_time "$b" -t GEN -s "$dir" -o "$out/b.json")")
    fi
  done
  ma=$(printf '%s\n' "${ta[@]}" | median)
  mb=$(printf '%s\n' "${tb[@]}" | median)
  mp=$(printf '%s\n' "${tp[@]}" | median)
  printf '%-6s %5d | %7.3f %7.3f %7.3f %6.2f %6.2f %6.2f' "$name" "$reps" "$ma" "$mb" "$mp" \
    "$(echo "$mb / $ma" | bc -l)" "$(echo "$ma / $mp" | bc -l)" "$(echo "$mb / $mp" | bc -l)"
  if [ "${AGAIN:-0}" = 1 ]; then
    mra=$(printf '%s\n' "${ra[@]}" | median)
    mrb=$(printf '%s\n' "${rb[@]}" | median)
    printf ' | %7.3f %7.3f %6.2f' "$mra" "$mrb" "$(echo "$mrb / $mra" | bc -l)"
  fi
  echo
  printf '%-6s %5s | %s %s %s' "" range "$(printf '%s\n' "${ta[@]}" | range)" \
    "$(printf '%s\n' "${tb[@]}" | range)" "$(printf '%s\n' "${tp[@]}" | range)"
  if [ "${AGAIN:-0}" = 1 ]; then
    printf ' | %s %s' "$(printf '%s\n' "${ra[@]}" | range)" "$(printf '%s\n' "${rb[@]}" | range)"
  fi
  echo
done
rm -f "$out/a.json" "$out/b.json"
