#!/usr/bin/env bash
# Times GEN on three generated corpora against the plain tools that read the same bytes.
#
#   bench/gen.sh [BASE_DIR]        (default /tmp; the corpora go to BASE_DIR/vendrel-bench)
#
# Corpora (made once, reused while their parameters stay the same):
#   big    2,000 files of 1 MiB in 20 directories
#   small  100,000 files of about 1 KiB in 1,000 directories
#   mixed  20,000 files of log-uniform sizes from 1 byte to 4 MiB in 200 directories
# File contents are lines of base64 text, so line counting has work to do.
#
# For each corpus, on a warm cache, the median of REPS runs (default 3) of:
#   gen1   GEN to a new output
#   gen2   GEN again over the definition gen1 wrote
#   peer   `find DIR -type f | sort | xargs sha256sum` + `find DIR -type f | xargs wc -l`
# The binary is $VENDREL (default: build-gen/vendrel of this checkout, built when missing).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
base=${1:-/tmp}/vendrel-bench
reps=${REPS:-3}
vendrel=${VENDREL:-$root/build-gen/vendrel}
export LC_ALL=C

if [ ! -x "$vendrel" ]; then
  cmake -S "$root" -B "$root/build-gen" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$root/build-gen" -j 4 --target vendrel >/dev/null
fi
mkdir -p "$base"

# make_corpus NAME FILES DIRS KIND: KIND is fixed:BYTES or loguniform:MAX_BYTES.
make_corpus() {
  local name=$1 files=$2 dirs=$3 kind=$4 dir="$base/$1"
  local stamp="$files $dirs $kind v1"
  if [ -f "$base/$name.stamp" ] && [ "$(cat "$base/$name.stamp")" = "$stamp" ]; then return; fi
  echo "making corpus $name ($stamp)" >&2
  rm -rf "$dir" "$base/$name.stamp"
  python3 - "$dir" "$files" "$dirs" "$kind" <<'EOF'
import base64, math, os, random, sys
out, files, dirs, kind = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
rng = random.Random(20260101)
# A pool of base64 lines (76 characters and a line feed); files are slices of it.
raw = base64.encodebytes(rng.randbytes(6 * 1024 * 1024))
pool = raw + raw[: 4 * 1024 * 1024 + 1]
mode, value = kind.split(":")
value = int(value)
for d in range(dirs):
    os.makedirs(os.path.join(out, "d%04d" % d), exist_ok=True)
for i in range(files):
    if mode == "fixed":
        size = value
    else:
        size = int(math.exp(rng.uniform(0, math.log(value))))
    start = rng.randrange(0, len(raw))
    with open(os.path.join(out, "d%04d" % (i % dirs), "f%06d.txt" % i), "wb") as f:
        f.write(pool[start:start + size])
EOF
  echo "$stamp" >"$base/$name.stamp"
}

# Median wall time in seconds of REPS runs of "$@" (after SETUP, untimed, before each run).
median_time() {
  local setup=$1
  shift
  local times=() t0 t1
  for _ in $(seq "$reps"); do
    eval "$setup"
    t0=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    t1=$(date +%s.%N)
    times+=("$(echo "$t1 - $t0" | bc -l)")
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {printf "%.3f", a[int((NR+1)/2)]}'
}

peer_sha() { find "$1" -type f | sort | xargs sha256sum; }
peer_wc() { find "$1" -type f | xargs wc -l; }
export -f peer_sha peer_wc

make_corpus big 2000 20 fixed:1048576
make_corpus small 100000 1000 fixed:1024
make_corpus mixed 20000 200 loguniform:4194304

printf '%-6s %6s %9s %8s %8s %8s %8s %7s %7s\n' corpus files MiB sha256 wc peer gen1 gen1/p gen2/g1
for name in big small mixed; do
  dir="$base/$name"
  out="$base/$name.json"
  find "$dir" -type f -print0 | xargs -0 cat >/dev/null  # warm the cache
  files=$(find "$dir" -type f | wc -l)
  mib=$(du -sm --apparent-size "$dir" | cut -f1)
  sha=$(median_time : bash -c 'peer_sha "$0"' "$dir")
  wc=$(median_time : bash -c 'peer_wc "$0"' "$dir")
  gen1=$(median_time "rm -f '$out'" "$vendrel" -t GEN -s "$dir" -o "$out")
  # gen2 runs over the output of the last gen1; each run adds one batch step.
  gen2=$(median_time : "$vendrel" -t GEN -s "$dir" -o "$out")
  peer=$(echo "$sha + $wc" | bc -l)
  printf '%-6s %6d %9d %8.3f %8.3f %8.3f %8.3f %7.2f %7.2f\n' "$name" "$files" "$mib" \
    "$sha" "$wc" "$peer" "$gen1" "$(echo "$gen1 / $peer" | bc -l)" \
    "$(echo "$gen2 / $gen1" | bc -l)"
done
