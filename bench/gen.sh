#!/usr/bin/env bash
# Times GEN on three generated corpora (four with HUGE=1) against a parallel digest of the same
# files.
#
#   bench/gen.sh [BASE_DIR]        (default /tmp; the corpora go to BASE_DIR/vendrel-bench)
#
# Corpora (made once, reused while their parameters stay the same):
#   big    2,000 files of 1 MiB in 20 directories
#   small  100,000 files of about 1 KiB in 1,000 directories
#   mixed  20,000 files of log-uniform sizes from 1 byte to 4 MiB in 200 directories
#   huge   1,000,000 files of about 1 KiB in 10,000 directories (only with HUGE=1)
# File contents are lines of base64 text, so line counting has work to do.
#
# For each corpus, on a warm cache, the median wall time of REPS runs (default 3) of:
#   peer     find DIR -type f -print0 | xargs -0 -P N -n K rhash --sha256
#            (N = the CPUs used, K = ceil(files / (8 N)), so every CPU gets several batches)
#   gen1     GEN to a new output, default settings
#   gen2     GEN again over the definition gen1 wrote
#   gen1 T1  GEN to a new output with VENDREL_THREADS=1
#   base T1  the same with $BASELINE (an older build), when it is set
# first with all the CPUs this shell may use, then pinned to two (taskset -c 0,1, N=2), and
# the peak resident memory (/usr/bin/time -v) of gen1 and gen2 beside the size of the
# definition written.
# The binary is $VENDREL (default: build-gen/vendrel of this checkout, built when missing).
# rhash is installed with apt-get when it is missing and the script runs as root.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
base=${1:-/tmp}/vendrel-bench
reps=${REPS:-3}
vendrel=${VENDREL:-$root/build-gen/vendrel}
baseline=${BASELINE:-}
export LC_ALL=C

if [ ! -x "$vendrel" ]; then
  cmake -S "$root" -B "$root/build-gen" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$root/build-gen" -j 4 --target vendrel >/dev/null
fi
if ! command -v rhash >/dev/null 2>&1; then
  if [ "$(id -u)" -eq 0 ]; then
    apt-get update -qq >&2 && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq rhash >&2
  else
    echo "rhash is missing: sudo apt-get install -y rhash" >&2
    exit 1
  fi
fi
if [ ! -x /usr/bin/time ]; then
  echo "/usr/bin/time is missing: apt-get install -y time" >&2
  exit 1
fi
mkdir -p "$base"

. "$root/bench/corpus.sh"

# Median wall time in seconds of REPS runs of "$@" (after SETUP, untimed, before each run).
median_time() {
  local setup=$1
  shift
  for _ in $(seq "$reps"); do
    eval "$setup"
    run_time "$@"
  done | median
}

# Peak resident memory in MiB of one run of "$@".
peak_mib() {
  local log
  log=$(mktemp)
  /usr/bin/time -v -o "$log" "$@" >/dev/null 2>&1
  awk -F: '/Maximum resident set size/ {printf "%.1f", $2 / 1024}' "$log"
  rm -f "$log"
}

peer() { find "$1" -type f -print0 | xargs -0 -P "$2" -n "$3" rhash --sha256; }
export -f peer

make_corpus big 2000 20 fixed:1048576
make_corpus small 100000 1000 fixed:1024
make_corpus mixed 20000 200 loguniform:4194304

corpora="big small mixed"
if [ "${HUGE:-0}" = 1 ]; then
  make_corpus huge 1000000 10000 fixed:1024
  corpora="$corpora huge"
fi

cpus=$(nproc)
echo "GEN $vendrel, $reps runs each, median seconds; $cpus CPUs; default settings"
printf '%-6s %7s %6s | %7s %7s %6s %7s %6s | %7s %7s | %7s %7s %6s | %7s %7s %7s %6s %6s\n' \
  corpus files MiB "peer" gen1 g1/p gen2 g2/g1 "gen1 T1" "base T1" "peer 2" "gen1 2" g1/p \
  "defMiB" "MiB g1" "MiB g2" "g1/def" "g2/def"
for name in $corpora; do
  dir="$base/$name"
  out="$base/$name.json"
  find "$dir" -type f -print0 | xargs -0 cat >/dev/null  # warm the cache
  files=$(find "$dir" -type f | wc -l)
  mib=$(du -sm --apparent-size "$dir" | cut -f1)
  k_all=$(( (files + 8 * cpus - 1) / (8 * cpus) ))
  k_two=$(( (files + 15) / 16 ))

  peer_all=$(median_time : bash -c 'peer "$0" "$1" "$2" >/dev/null' "$dir" "$cpus" "$k_all")
  gen1=$(median_time "rm -f '$out'" "$vendrel" -t GEN -s "$dir" -o "$out")
  # gen2 runs over the output of the last gen1; each run adds one batch step.
  gen2=$(median_time : "$vendrel" -t GEN -s "$dir" -o "$out")
  gen1_t1=$(median_time "rm -f '$out'" env VENDREL_THREADS=1 "$vendrel" -t GEN -s "$dir" -o "$out")
  base_t1="-"
  if [ -n "$baseline" ]; then
    base_t1=$(median_time "rm -f '$out'" env VENDREL_THREADS=1 "$baseline" -t GEN -s "$dir" -o "$out")
  fi
  peer_two=$(median_time : taskset -c 0,1 bash -c 'peer "$0" 2 "$1" >/dev/null' "$dir" "$k_two")
  gen1_two=$(median_time "rm -f '$out'" taskset -c 0,1 "$vendrel" -t GEN -s "$dir" -o "$out")

  rm -f "$out"
  mem_new=$(peak_mib "$vendrel" -t GEN -s "$dir" -o "$out")
  mem_again=$(peak_mib "$vendrel" -t GEN -s "$dir" -o "$out")
  def_mib=$(echo "$(stat -c %s "$out") / 1048576" | bc -l)

  printf '%-6s %7d %6d | %7.3f %7.3f %6.2f %7.3f %6.2f | %7.3f %7s | %7.3f %7.3f %6.2f | %7.1f %7.1f %7.1f %6.2f %6.2f\n' \
    "$name" "$files" "$mib" "$peer_all" "$gen1" "$(echo "$gen1 / $peer_all" | bc -l)" \
    "$gen2" "$(echo "$gen2 / $gen1" | bc -l)" "$gen1_t1" "$base_t1" \
    "$peer_two" "$gen1_two" "$(echo "$gen1_two / $peer_two" | bc -l)" \
    "$def_mib" "$mem_new" "$mem_again" "$(echo "$mem_new / $def_mib" | bc -l)" \
    "$(echo "$mem_again / $def_mib" | bc -l)"
done
