#!/usr/bin/env bash
# kill -9 at random moments of GEN over an existing definition, and what the next run finds.
#
#   bench/killtest.sh [TRIALS] [FILES]        (defaults: 100 trials, 50,000 files)
#
# Makes a tree of FILES small files in 100 directories under $WORK (default: a new
# directory in /tmp, removed at the end) and a definition of it, out.json, beside the tree.
# Then TRIALS times:
#   1. starts GEN over the tree and out.json and sends it SIGKILL after a random delay
#      between 0 and the time of one whole run (the slowest of three measured first);
#   2. reads out.json with python3's json module: it must be a whole definition with FILES
#      resources, either the one from before (same batch) or the new one (batch + 0.001);
#   3. notes the program's temporary and lock files left beside it (.out.json.vendrel-*);
#   4. runs GEN again to its end: it must succeed, and no such file may be left after it.
# Prints one line per trial and a summary; exits 1 when any trial failed.
# The binary is $VENDREL (default: build/vendrel of this checkout, built when missing).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
trials=${1:-100}
files=${2:-50000}
vendrel=${VENDREL:-$root/build/vendrel}
export LC_ALL=C

if [ ! -x "$vendrel" ]; then
  cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$root/build" -j 4 --target vendrel >/dev/null
fi
if [ -n "${WORK:-}" ]; then
  work=$WORK
  mkdir -p "$work"
else
  work=$(mktemp -d /tmp/vendrel-killtest-XXXXXX)
  trap 'rm -rf "$work"' EXIT
fi
cd "$work"

if [ ! -d tree ]; then
  python3 - "$files" <<'EOF'
import os, sys
files = int(sys.argv[1])
for i in range(files):
    d = "tree/d%02d" % (i % 100)
    os.makedirs(d, exist_ok=True)
    with open("%s/f%06d.csv" % (d, i), "w") as f:
        f.write("id,value\n%d,%d\n" % (i, i * 7))
EOF
fi
rm -f out.json .out.json.vendrel-*
"$vendrel" -t GEN -s tree -o out.json >/dev/null

# "BATCH RESOURCES" of out.json, or "invalid: REASON".
check() {
  python3 - out.json <<'EOF'
import json, sys
try:
    with open(sys.argv[1], encoding="utf-8") as f:
        d = json.load(f)
    print(repr(d["batch"]), len(d["resources"] or []))
except Exception as e:
    print("invalid:", type(e).__name__, str(e)[:80])
EOF
}
leftovers() { find . -maxdepth 1 -name '.out.json.vendrel-*' | wc -l; }

slowest=0
for i in 1 2 3; do
  start=$(date +%s%N)
  "$vendrel" -t GEN -s tree -o out.json >/dev/null
  took=$(( ($(date +%s%N) - start) / 1000 ))
  [ "$took" -gt "$slowest" ] && slowest=$took
done
echo "tree: $files files; one GEN over the definition takes up to $((slowest / 1000)) ms"

read -r batch count < <(check)
[ "$count" = "$files" ] || { echo "the definition holds $count resources, not $files"; exit 1; }
killed=0 old=0 new=0 left_after_kill=0 left_after_next=0 bad=0
for ((t = 1; t <= trials; ++t)); do
  delay=$(( (RANDOM * 32768 + RANDOM) % (slowest + 1) ))
  "$vendrel" -t GEN -s tree -o out.json >/dev/null 2>&1 &
  pid=$!
  sleep "$(printf '%d.%06d' $((delay / 1000000)) $((delay % 1000000)))"
  kill -9 "$pid" 2>/dev/null || true
  status=0
  wait "$pid" 2>/dev/null || status=$?
  [ "$status" -eq 137 ] && killed=$((killed + 1))
  read -r after after_count rest < <(check)
  left=$(leftovers)
  verdict=ok
  if [ "$after" = "invalid:" ] || [ "$after_count" != "$files" ]; then
    verdict="NOT A WHOLE DEFINITION ($after $after_count $rest)"
  elif [ "$after" = "$batch" ]; then
    old=$((old + 1)); kind=old
  else
    new=$((new + 1)); kind=new
  fi
  [ "$left" -gt 0 ] && left_after_kill=$((left_after_kill + 1))
  next_status=0
  "$vendrel" -t GEN -s tree -o out.json >/dev/null 2>next.log || next_status=$?
  left_next=$(leftovers)
  [ "$left_next" -gt 0 ] && left_after_next=$((left_after_next + 1))
  if [ "$next_status" -ne 0 ] || [ "$left_next" -ne 0 ]; then
    verdict="$verdict; next run: status $next_status, $left_next left: $(head -c 200 next.log)"
  fi
  [ "$verdict" = ok ] || bad=$((bad + 1))
  printf 'trial %3d: kill after %6d us, status %3d, %s definition, %d left after the kill: %s\n' \
    "$t" "$delay" "$status" "${kind:-no}" "$left" "$verdict"
  read -r batch count < <(check)
  kind=
done
echo "summary: $trials trials, $killed killed before their end; definition after the kill:" \
  "$old old, $new new; work files left after the kill in $left_after_kill trials, after the" \
  "next run in $left_after_next; $bad failures"
[ "$bad" -eq 0 ]
