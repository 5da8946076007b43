#!/usr/bin/env bash
# Alternating rounds of two builds and the peer on one corpus, pinned to a set of CPUs, with
# what each run kept busy and its peak memory:
#
#   bench/rounds.sh A_BINARY B_BINARY CORPUS          (corpora: small mixed big huge)
#
# Each of REPS rounds (default 5) runs A to a new output, A again over it, B the same, then
# the peer (find DIR -type f -print0 | xargs -0 -P N -n K rhash --sha256, N = the CPUs of
# CPUS, K = ceil(files / (8 N))), all under taskset -c CPUS (default: every CPU). Default
# settings. Prints per run kind the median seconds, the ratio to the peer, the CPUs kept busy
# ((user + system) / wall) and the peak resident memory. The corpora are those of
# bench/gen.sh, in ${BASE_DIR:-/tmp}/vendrel-bench.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
[ $# -eq 3 ] || { sed -n 2,12p "${BASH_SOURCE[0]}" >&2; exit 2; }
a=$1 b=$2 name=$3
base=${BASE_DIR:-/tmp}/vendrel-bench
reps=${REPS:-5}
cpus=${CPUS:-0-$(($(nproc) - 1))}
export LC_ALL=C
command -v rhash >/dev/null 2>&1 || { echo "rhash is missing: apt-get install -y rhash" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing: apt-get install -y time" >&2; exit 1; }
mkdir -p "$base"
. "$root/bench/corpus.sh"

make_named_corpus "$name"
dir="$base/$name"
n=$(taskset -c "$cpus" nproc)
files=$(find "$dir" -type f | wc -l)
k=$(( (files + 8 * n - 1) / (8 * n) ))
find "$dir" -type f -print0 | xargs -0 -P "$(nproc)" -n 2000 cat >/dev/null  # warm the cache
log=$(mktemp)
trap 'rm -f "$log" "$base/rounds-a.json" "$base/rounds-b.json"' EXIT

# One run: its label, then wall, user and system seconds and peak KiB appended to the log.
run() {
  local label=$1
  shift
  taskset -c "$cpus" /usr/bin/time -o "$log.t" -f "%e %U %S %M" "$@" >/dev/null 2>&1
  echo "$label $(cat "$log.t")" >>"$log"
  rm -f "$log.t"
}
for _ in $(seq "$reps"); do
  rm -f "$base/rounds-a.json" "$base/rounds-b.json"
  run "A new" "$a" -t GEN -s "$dir" -o "$base/rounds-a.json"
  run "A again" "$a" -t GEN -s "$dir" -o "$base/rounds-a.json"
  run "B new" "$b" -t GEN -s "$dir" -o "$base/rounds-b.json"
  run "B again" "$b" -t GEN -s "$dir" -o "$base/rounds-b.json"
  run "peer -" bash -c "find '$dir' -type f -print0 | xargs -0 -P $n -n $k rhash --sha256"
done

median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
field() { awk -v who="$1 $2" -v f="$3" '$1 " " $2 == who {print $f}' "$log"; }
busy() { awk -v who="$1 $2" '$1 " " $2 == who {print ($4 + $5) / $3}' "$log"; }
peer=$(field peer - 3 | median)
echo "$name on CPUs $cpus, $reps rounds: peer $(printf %.3f "$peer") s, busy $(busy peer - | median | xargs printf %.1f)"
for who in "A new" "A again" "B new" "B again"; do
  set -- $who
  wall=$(field "$1" "$2" 3 | median)
  printf '  %-7s %7.3f s  / peer %5.2f  busy %4.1f CPUs  peak %6.1f MiB\n' "$who" "$wall" \
    "$(echo "$wall / $peer" | bc -l)" "$(busy "$1" "$2" | median)" \
    "$(echo "$(field "$1" "$2" 6 | median) / 1024" | bc -l)"
done
