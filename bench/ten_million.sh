#!/usr/bin/env bash
# GEN new, GEN again and UPDATE over ten million empty files in 10,000 directories (names =
# path), each in turn with the parallel digest peer, with wall time, user and system time and
# peak resident memory; the corpus is removed at the end.
#
#   bench/ten_million.sh [BINARY] [BASE_DIR]   (default build/vendrel, /tmp)
#
# FILES (default 10000000) and DIRS (default 10000) change the corpus. Empty files, since a
# file of 1 KiB takes a block of 4 KiB: check `df -i` and `df -h` first (the definition is
# about 1.1 KB a file). The peer is find DIR -type f -print0 | xargs -0 -P N -n K rhash
# --sha256 with N = the CPUs and K = ceil(files / (8 N)).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin=${1:-$root/build/vendrel}
base=${2:-/tmp}/vendrel-ten-million
files=${FILES:-10000000}
dirs=${DIRS:-10000}
cpus=$(nproc)
k=$(( (files + 8 * cpus - 1) / (8 * cpus) ))
export LC_ALL=C
command -v rhash >/dev/null 2>&1 || { echo "rhash is missing: apt-get install -y rhash" >&2; exit 1; }

mkdir -p "$(dirname "$base")"
free_inodes=$(df -Pi "$(dirname "$base")" | awk 'NR == 2 {print $4}')
if [ "$free_inodes" -lt $((files + dirs + 100000)) ]; then
  echo "only $free_inodes inodes free for $files files" >&2
  exit 1
fi
trap 'rm -rf "$base"' EXIT
rm -rf "$base"
mkdir -p "$base/tree"
echo "making $files empty files in $dirs directories" >&2
per=$(( (files + dirs - 1) / dirs ))
seq 0 $((dirs - 1)) | xargs -P "$cpus" -n 100 python3 -c '
import os, sys
root, per, files = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for d in map(int, sys.argv[4:]):
    path = os.path.join(root, "d%05d" % d)
    os.mkdir(path)
    for i in range(d * per, min(files, (d + 1) * per)):
        os.close(os.open(os.path.join(path, "f%08d" % i), os.O_CREAT | os.O_WRONLY, 0o644))
' "$base/tree" "$per" "$files"
printf 'names = path\n' >"$base/vendrel.ini"

# One run of "$@": wall, user and system seconds, peak resident MiB.
timed() {
  /usr/bin/time -f '%e %U %S %M' -o "$base/time.txt" "$@" >/dev/null 2>"$base/err.txt" ||
    { echo "failed: $*" >&2; tail -3 "$base/err.txt" >&2; exit 1; }
  awk '{printf "%8.2f %8.1f %8.1f %8.0f", $1, $2, $3, $4 / 1024}' "$base/time.txt"
}
peer() { find "$1" -type f -print0 | xargs -0 -P "$2" -n "$3" rhash --sha256; }
export -f peer

out=$base/out.json
cd "$base"
printf '%-10s | %8s %8s %8s %8s\n' run wall user system MiB
printf '%-10s | %s\n' peer "$(timed bash -c 'peer "$0" "$1" "$2"' "$base/tree" "$cpus" "$k")"
printf '%-10s | %s\n' "GEN new" "$(timed "$bin" -t GEN -c "$base/vendrel.ini" -s "$base/tree" -o "$out")"
printf '%-10s | %s\n' peer "$(timed bash -c 'peer "$0" "$1" "$2"' "$base/tree" "$cpus" "$k")"
printf '%-10s | %s\n' "GEN again" "$(timed "$bin" -t GEN -c "$base/vendrel.ini" -s "$base/tree" -o "$out")"
# The first UPDATE writes the state; the second reuses it.
timed "$bin" -t UPDATE -c "$base/vendrel.ini" -s "$base/tree" -o "$out" >/dev/null
printf '%-10s | %s\n' UPDATE "$(timed "$bin" -t UPDATE -c "$base/vendrel.ini" -s "$base/tree" -o "$out")"
printf '%-10s | %s\n' peer "$(timed bash -c 'peer "$0" "$1" "$2"' "$base/tree" "$cpus" "$k")"
echo "definition: $(stat -c %s "$out") bytes"
