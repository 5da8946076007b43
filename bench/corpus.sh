# Shared by the bench scripts: the generated corpora and timing helpers. Source it after
# setting `base` (the folder of the corpora) and `reps`.

# make_corpus NAME FILES DIRS KIND: KIND is fixed:BYTES or loguniform:MAX_BYTES. Made once,
# reused while its parameters stay the same. File contents are lines of base64 text, so line
# counting has work to do.
make_corpus() {
  local name=$1 files=$2 dirs=$3 kind=$4 dir="$base/$1"
  local stamp="$files $dirs $kind v1"
  if [ -f "$base/$name.stamp" ] && [ "$(cat "$base/$name.stamp")" = "$stamp" ]; then return; fi
  echo "making corpus $name ($stamp)" >&2
  rm -rf "$dir" "$base/$name.stamp"
  python3 - "$dir" "$files" "$dirs" "$kind" <<'PY'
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
PY
  echo "$stamp" >"$base/$name.stamp"
}

# make_named_corpus NAME: one of the corpora of bench/gen.sh by its name (small, mixed, big,
# huge); exits with status 2 for any other.
make_named_corpus() {
  case $1 in
    small) make_corpus small 100000 1000 fixed:1024 ;;
    mixed) make_corpus mixed 20000 200 loguniform:4194304 ;;
    big) make_corpus big 2000 20 fixed:1048576 ;;
    huge) make_corpus huge 1000000 10000 fixed:1024 ;;
    *) echo "unknown corpus $1" >&2; exit 2 ;;
  esac
}

# The wall time in seconds of one run of "$@", its output dropped.
run_time() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}

# The median of the numbers on standard input.
median() { sort -n | awk '{a[NR]=$1} END {printf "%.3f", a[int((NR+1)/2)]}'; }
