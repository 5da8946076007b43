#!/usr/bin/env bash
# Whole-process benchmark of describing one large file (SHA-256 and line count in one pass)
# against `openssl dgst -sha256` and coreutils `sha256sum` on the same file, cache warm.
# Prints the best wall time of several runs and the peak resident memory of each program:
# describe_bench describing the file as generation does, and the program itself (GEN over a
# directory holding only that file) when it is built.
#
# Usage: bench/describe.sh [SIZE_MIB ...]        (default: 1024 4096)
#   VENDREL_BUILD  build directory with describe_bench (default: the repository's build/)
#   RUNS           runs per program, the best one counts (default: 3)
#   TMPDIR         where the sample file is made (it is removed afterwards)
set -eu
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VENDREL_BUILD:-$root/build}
runs=${RUNS:-3}
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1024 4096)

if [ ! -x "$build/describe_bench" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j 4 --target describe_bench vendrel >/dev/null
fi
for tool in openssl sha256sum /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "describe.sh: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vendrel-describe-XXXXXX")
trap 'rm -rf "$work"' EXIT

# Best wall time (seconds) and the peak resident set (KiB) over $runs runs of a command;
# sets `best` and `peak`; the last run's output is in $work/out.
measure() {
  best="" peak=0
  local i t m
  for ((i = 0; i < runs; i++)); do
    /usr/bin/time -f "%e %M" -o "$work/time" "$@" >"$work/out"
    read -r t m <"$work/time"
    if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$t; fi
    if [ "$m" -gt "$peak" ]; then peak=$m; fi
  done
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

for mib in "${sizes[@]}"; do
  mkdir -p "$work/tree"
  file="$work/tree/sample-$mib.csv"
  # CSV-like text, a line feed every 38 bytes.
  yes 'north,2026-03-01,12345.67,description' | head -c "$((mib * 1024 * 1024))" >"$file"
  cat "$file" >/dev/null  # warm the page cache

  echo "== $mib MiB, best of $runs, warm cache =="
  measure "$build/describe_bench" --describe "$file"
  describe_t=$best describe_m=$peak
  describe_digest=$(cut -d' ' -f1 "$work/out")
  echo "describe:       $(cat "$work/out")"

  measure openssl dgst -sha256 "$file"
  openssl_t=$best openssl_m=$peak
  openssl_digest=$(sed 's/.*= //' "$work/out")

  measure sha256sum "$file"
  sha256sum_t=$best sha256sum_m=$peak
  sha256sum_digest=$(cut -d' ' -f1 "$work/out")

  if [ "$describe_digest" != "$openssl_digest" ] || [ "$describe_digest" != "$sha256sum_digest" ]; then
    echo "describe.sh: the digests differ" >&2
    exit 1
  fi
  printf '%-22s %8s s %8s KiB peak\n' "describe_bench" "$describe_t" "$describe_m" \
    "openssl dgst -sha256" "$openssl_t" "$openssl_m" "sha256sum" "$sha256sum_t" "$sha256sum_m"

  echo "describe_bench / openssl dgst: $(ratio "$describe_t" "$openssl_t")   (goal <= 1.10)"
  echo "describe_bench / sha256sum:    $(ratio "$describe_t" "$sha256sum_t")   (goal <= 0.25)"
  echo "describe_bench peak memory:    $((describe_m / 1024)) MiB   (goal < 16 MiB)"
  if [ -x "$build/vendrel" ]; then
    # A clean environment and home, so that no configuration file is found.
    rm -f "$work/out.json"
    measure env -i -C "$work" PATH="$PATH" HOME="$work" TZ=UTC \
      "$build/vendrel" -t GEN -s tree -o out.json
    if grep -q "\"value\": \"$openssl_digest\"" "$work/out.json"; then
      printf '%-22s %8s s %8s KiB peak\n' "vendrel -t GEN" "$best" "$peak"
      echo "vendrel GEN / openssl dgst:    $(ratio "$best" "$openssl_t")"
    else
      echo "vendrel -t GEN: no definition with the file's digest; skipped"
    fi
  fi
  rm -f "$file"
done
