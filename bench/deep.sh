#!/usr/bin/env bash
# Peak resident memory of GEN, VERIFY and PLAN over one file at the bottom of a deep chain of
# directories, where every level's path is long: what they take must follow the deepest path,
# not the sum of its prefixes.
#
#   bench/deep.sh [BASE_DIR]        (default /tmp; the tree goes to BASE_DIR/vendrel-deep)
#
# LEVELS (default 5000) directories with names of NAME_BYTES (default 50) bytes, and the file
# leaf.txt below them: a path of about 255 KB, far past PATH_MAX, so the tree is made with
# openat and mkdirat (python3). Each task runs with VENDREL_THREADS=1 and =8 under
# /usr/bin/time -v; its peak resident set and exit status are printed.
# The binary is $VENDREL (default: build-gen/vendrel of this checkout, built when missing).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
base=${1:-/tmp}/vendrel-deep
levels=${LEVELS:-5000}
name_bytes=${NAME_BYTES:-50}
vendrel=${VENDREL:-$root/build-gen/vendrel}

if [ ! -x "$vendrel" ]; then
  cmake -S "$root" -B "$root/build-gen" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$root/build-gen" -j 4 --target vendrel >/dev/null
fi
if [ ! -x /usr/bin/time ]; then
  echo "/usr/bin/time is missing: apt-get install -y time" >&2
  exit 1
fi

rm -rf "$base"
mkdir -p "$base"
python3 - "$base/tree" "$levels" "$name_bytes" <<'PY'
import os, sys
root, levels, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
os.mkdir(root)
fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
for i in range(levels):
    name = str(i % 10) * size
    os.mkdir(name, dir_fd=fd)
    below = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
    os.close(fd)
    fd = below
leaf = os.open("leaf.txt", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
os.write(leaf, b"leaf\n")
os.close(leaf)
os.close(fd)
PY

cd "$base"
echo "one file below $levels levels of $name_bytes-byte names"
for threads in 1 8; do
  for task in "GEN -o out.json" "VERIFY -o out.json" "PLAN -o plan.json --parts 4"; do
    # shellcheck disable=SC2086
    VENDREL_THREADS=$threads /usr/bin/time -v -o time.log "$vendrel" -t $task -s tree \
      >/dev/null 2>&1 || true
    rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' time.log)
    status=$(sed -n 's/.*Exit status: //p' time.log)
    printf '%-8s threads %s  peak RSS %6d KiB  exit %s\n' "${task%% *}" "$threads" "$rss" "$status"
  done
done
cd /
rm -rf "$base"
