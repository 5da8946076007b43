#!/usr/bin/env bash
# Times VERIFY against GEN on the corpora of bench/gen.sh.
#
#   bench/verify.sh [BASE_DIR]     (default /tmp; the corpora are BASE_DIR/vendrel-bench/NAME)
#
# The corpora are only read: run bench/gen.sh once to make them. Definitions go to a
# temporary directory of this script's own. For each corpus, on a warm cache, the median wall
# time of REPS runs (default 5), interleaved so that a busy moment of a shared machine hits
# both alike, of:
#   gen1    GEN to a new definition
#   verify  VERIFY of the tree against the definition GEN wrote (nothing changed)
#   gen2    GEN over that definition (for comparison: it reads the definition too)
# then the peak resident memory (/usr/bin/time -v) of one gen1 and one verify run, and the
# size of the definition. Both tasks run with the default settings (the same pool).
# The binary is $VENDREL (default: build/vendrel of this checkout, built when missing).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
base=${1:-/tmp}/vendrel-bench
reps=${REPS:-5}
vendrel=${VENDREL:-$root/build/vendrel}
export LC_ALL=C

if [ ! -x "$vendrel" ]; then
  cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$root/build" -j 4 --target vendrel >/dev/null
fi
if [ ! -x /usr/bin/time ]; then
  echo "/usr/bin/time is missing: apt-get install -y time" >&2
  exit 1
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/vendrel-verify-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Wall seconds of one run of "$@".
seconds() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || true
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}

median() { sort -n | awk '{a[NR]=$1} END {printf "%.3f", a[int((NR+1)/2)]}'; }

# Peak resident memory in MiB of one run of "$@".
peak_mib() {
  local log
  log=$(mktemp)
  /usr/bin/time -v -o "$log" "$@" >/dev/null 2>&1 || true
  awk -F: '/Maximum resident set size/ {printf "%.1f", $2 / 1024}' "$log"
  rm -f "$log"
}

cpus=$(nproc)
echo "$vendrel, $reps runs each, median seconds; $cpus CPUs"
printf '%-6s %7s | %7s %7s %7s %8s | %9s %9s %9s\n' \
  corpus files gen1 verify gen2 "v/gen1" "MiB gen1" "MiB ver" "def MiB"
for name in big small mixed; do
  dir="$base/$name"
  if [ ! -d "$dir" ]; then
    echo "$dir is missing: run bench/gen.sh first" >&2
    exit 1
  fi
  def="$work/$name.json"
  find "$dir" -type f -print0 | xargs -0 cat >/dev/null  # warm the cache
  files=$(find "$dir" -type f | wc -l)

  gen1=() verify=() gen2=()
  for _ in $(seq "$reps"); do
    rm -f "$def"
    gen1+=("$(seconds "$vendrel" -t GEN -s "$dir" -o "$def")")
    verify+=("$(seconds "$vendrel" -t VERIFY -s "$dir" -o "$def")")
    cp "$def" "$def.again"
    gen2+=("$(seconds "$vendrel" -t GEN -s "$dir" -o "$def.again")")
    rm -f "$def.again"
  done
  # The definition of the last gen1 must verify clean.
  if ! "$vendrel" -t VERIFY -s "$dir" -o "$def" >/dev/null 2>&1; then
    echo "VERIFY of $name against its own definition failed" >&2
    exit 1
  fi
  rm -f "$def"
  mem_gen=$(peak_mib "$vendrel" -t GEN -s "$dir" -o "$def")
  mem_verify=$(peak_mib "$vendrel" -t VERIFY -s "$dir" -o "$def")
  def_mib=$(echo "$(stat -c %s "$def") / 1048576" | bc -l)

  g1=$(printf '%s\n' "${gen1[@]}" | median)
  v=$(printf '%s\n' "${verify[@]}" | median)
  g2=$(printf '%s\n' "${gen2[@]}" | median)
  printf '%-6s %7d | %7.3f %7.3f %7.3f %8.2f | %9.1f %9.1f %9.1f\n' \
    "$name" "$files" "$g1" "$v" "$g2" "$(echo "$v / $g1" | bc -l)" \
    "$mem_gen" "$mem_verify" "$def_mib"
done
