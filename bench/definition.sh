#!/usr/bin/env bash
# Reading and writing a large definition, whole processes measured with /usr/bin/time -v:
# our Load + Save of a definition of N resources (100,000 by default, about 118 MB) against
# node's JSON.parse + JSON.stringify(value, null, 4) over the same file, and our
# LoadForVerify (the load of VERIFY: the same reading, keeping only the checked fields) of
# it. Each runs RUNS times (3 by default); the table shows the fastest run and the largest
# peak memory.
#   bench/definition.sh [N]
# BUILD_DIR names the Release build to use (default build/); it is configured and the bench
# target built there. WORK_DIR keeps the files (default: a temporary directory, removed).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
count=${1:-100000}
runs=${RUNS:-3}
build=${BUILD_DIR:-$root/build}
node_bin=${NODE:-$(command -v node || true)}
[ -x /usr/bin/time ] || { echo "definition.sh: /usr/bin/time is needed (apt-get install time)" >&2; exit 1; }
[ -n "$node_bin" ] || { echo "definition.sh: node is needed for the comparison" >&2; exit 1; }

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVENDREL_BENCH=ON >/dev/null
cmake --build "$build" --target definition_bench -j "$(nproc)" >/dev/null
bench="$build/definition_bench"
[ -x "$bench" ] || { echo "definition.sh: $bench was not built (is Google Benchmark installed?)" >&2; exit 1; }

if [ -n "${WORK_DIR:-}" ]; then
  work=$WORK_DIR
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi

cat >"$work/peer.js" <<'EOF'
const fs = require('fs');
const [input, output] = process.argv.slice(2);
const now = () => Number(process.hrtime.bigint()) / 1e9;
let t = now();
const text = fs.readFileSync(input, 'utf8');
const read = now() - t;
t = now();
const value = JSON.parse(text);
const parse = now() - t;
t = now();
const out = JSON.stringify(value, null, 4);
const stringify = now() - t;
t = now();
fs.writeFileSync(output, out);
const write = now() - t;
console.error(`phases read ${read.toFixed(3)} parse ${parse.toFixed(3)} ` +
              `stringify ${stringify.toFixed(3)} write ${write.toFixed(3)}`);
EOF

"$bench" make "$work/in.json" "$count"
size=$(stat -c %s "$work/in.json")

# Runs "$@" under /usr/bin/time -v; prints "wall_seconds peak_kib phases..." for the run.
measure() {
  local log="$work/time.log"
  /usr/bin/time -v "$@" 2>"$log" >/dev/null
  local wall rss phases
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {
           n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s }' "$log")
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$log")
  phases=$(grep -E '^(load|phases) ' "$log" || true)
  echo "$wall $rss $phases"
}

best() { # "label" command...: the fastest of $runs runs, and the largest peak
  local label=$1
  shift
  local best_wall="" best_line="" peak=0
  for _ in $(seq "$runs"); do
    local line wall rss
    line=$(measure "$@")
    wall=${line%% *}
    rss=$(echo "$line" | awk '{print $2}')
    [ "$rss" -gt "$peak" ] && peak=$rss
    if [ -z "$best_wall" ] || awk "BEGIN {exit !($wall < $best_wall)}"; then
      best_wall=$wall
      best_line=$line
    fi
  done
  echo "$label|$best_wall|$peak|$(echo "$best_line" | cut -d' ' -f3-)"
}

ours=$(best "vendrel Load + Save" "$bench" roundtrip "$work/in.json" "$work/out.json")
cmp -s "$work/in.json" "$work/out.json" || { echo "definition.sh: the text written differs from the text read" >&2; exit 1; }
light=$(best "vendrel LoadForVerify" "$bench" verifyload "$work/in.json")
peer=$(best "node JSON.parse + JSON.stringify(v, null, 4)" "$node_bin" "$work/peer.js" "$work/in.json" "$work/peer.json")

echo "definition of $count resources, $size bytes; fastest of $runs runs"
printf '%-46s | %8s | %10s | %s\n' "what" "wall s" "peak MiB" "phases (s)"
for row in "$ours" "$light" "$peer"; do
  IFS='|' read -r label wall peak phases <<<"$row"
  printf '%-46s | %8.2f | %10.1f | %s\n' "$label" "$wall" "$(awk "BEGIN {print $peak / 1024}")" "$phases"
done
ours_wall=$(echo "$ours" | cut -d'|' -f2)
peer_wall=$(echo "$peer" | cut -d'|' -f2)
ours_peak=$(echo "$ours" | cut -d'|' -f3)
# Inside the processes: our Load + Save (file reading and writing included) against node's
# JSON.parse + JSON.stringify alone.
ours_work=$(echo "$ours" | cut -d'|' -f4 | awk '{print $2 + $4}')
peer_work=$(echo "$peer" | cut -d'|' -f4 | awk '{print $5 + $7}')
awk "BEGIN {printf \"whole processes, ours / node: %.2f\n\", $ours_wall / $peer_wall}"
awk "BEGIN {printf \"Load + Save / JSON.parse + JSON.stringify: %.2f (%.3f s / %.3f s)\n\", \
  $ours_work / $peer_work, $ours_work, $peer_work}"
awk "BEGIN {printf \"our peak memory / file size: %.2f\n\", $ours_peak * 1024 / $size}"
# The two loads inside the processes (the file read included).
ours_load=$(echo "$ours" | cut -d'|' -f4 | awk '{print $2}')
light_load=$(echo "$light" | cut -d'|' -f4 | awk '{print $2}')
light_peak=$(echo "$light" | cut -d'|' -f3)
awk "BEGIN {printf \"LoadForVerify / Load: %.2f (%.3f s / %.3f s); its peak memory / file size: %.2f\n\", \
  $light_load / $ours_load, $light_load, $ours_load, $light_peak * 1024 / $size}"
