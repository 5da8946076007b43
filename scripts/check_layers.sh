#!/usr/bin/env bash
# Checks that the program's includes run only down its layers: every module under src/ (a
# header and its source, named by its path below src/ without the extension: vendrel/tree/walk,
# inifile/inifile_read, main) has one layer in src/layers.txt, and includes ("dir/name.h")
# only modules of its own layer or of a lower one; a layer whose folders are written down
# ("folder LAYER DIR...") has its modules in them. Each failure is a line naming the file,
# the line, the include and both layers. Tests (tests/) are not checked.
# Exits 0 when every include runs down, 1 on any failure, 2 when the layers file is missing.
set -u
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
layers=$root/src/layers.txt
if [ ! -f "$layers" ]; then
  echo "check_layers: no layers file $layers" >&2
  exit 2
fi

# The sources, one a line as "src/PATH", then their includes of the program's own headers
# as "src/PATH:LINE:#include ...", for awk to read after the layers.
cd "$root" || exit 2
sources=$(find src \( -name '*.h' -o -name '*.cpp' \) -type f | LC_ALL=C sort)
{
  printf '%s\n' "$sources" | sed 's/^/file\t/'
  # shellcheck disable=SC2086
  grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]+"' $sources /dev/null |
    sed 's/^/include\t/'
} | awk -v layers="$layers" -v layers_name=src/layers.txt '
  # The module of a path below src/ (with or without "src/"): the path without extension.
  function module_of(path) {
    sub(/^src\//, "", path)
    sub(/\.(h|cpp)$/, "", path)
    return path
  }
  BEGIN {
    FS = "[ \t]+"
    failures = 0
    while ((getline line < layers) > 0) {
      ++line_no
      sub(/#.*/, "", line)
      n = split(line, w, /[ \t]+/)
      first = 1
      while (first <= n && w[first] == "") ++first
      if (first > n) continue
      layer = w[first]
      # "folder LAYER DIR...": the folders below src/ that hold the modules of LAYER ("." for
      # src/ itself).
      if (layer == "folder") {
        for (i = first + 2; i <= n; ++i) if (w[i] != "") folders[w[first + 1]] = folders[w[first + 1]] " " w[i] " "
        continue
      }
      if (!(layer in rank)) rank[layer] = ++ranks
      for (i = first + 1; i <= n; ++i) {
        if (w[i] == "") continue
        if (w[i] in layer_of) {
          printf "check_layers: %s:%d: module %s listed twice (layers %s and %s)\n",
            layers_name, line_no, w[i], layer_of[w[i]], layer > "/dev/stderr"
          ++failures
          continue
        }
        layer_of[w[i]] = layer
      }
    }
    close(layers)
    FS = "\t"
  }
  $1 == "file" {
    m = module_of($2)
    present[m] = 1
    if (!(m in layer_of) && !(m in reported)) {
      printf "check_layers: %s: module %s has no layer in %s\n", $2, m, layers_name > "/dev/stderr"
      reported[m] = 1
      ++failures
    }
    next
  }
  $1 == "include" {
    # "src/PATH:LINE:#include "dir/name.h"" (the file name holds no colon).
    rest = $2
    file = substr(rest, 1, index(rest, ":") - 1)
    rest = substr(rest, length(file) + 2)
    at = substr(rest, 1, index(rest, ":") - 1)
    text = substr(rest, length(at) + 2)
    header = text
    sub(/^[^"]*"/, "", header)
    sub(/".*$/, "", header)
    m = module_of(file)
    to = module_of(header)
    # A header that is no module under src/ (a system header written with quotes) is not
    # checked.
    if (!(to in present) || !(m in layer_of) || !(to in layer_of)) next
    if (rank[layer_of[to]] > rank[layer_of[m]]) {
      printf "check_layers: %s:%s: %s includes \"%s\" of layer %s, above its own layer %s\n",
        file, at, m, header, layer_of[to], layer_of[m] > "/dev/stderr"
      ++failures
    }
    next
  }
  END {
    for (m in layer_of) {
      l = layer_of[m]
      if (!(l in folders) || !(m in present)) continue
      d = m
      if (!sub(/\/[^\/]*$/, "", d)) d = "."
      if (index(folders[l], " " d " ") == 0) {
        printf "check_layers: %s: module %s of layer %s sits in %s, not in its layer'"'"'s folder (%s)\n",
          layers_name, m, l, d, substr(folders[l], 2, length(folders[l]) - 2) > "/dev/stderr"
        ++failures
      }
    }
    for (m in layer_of) {
      if (!(m in present)) {
        printf "check_layers: %s: module %s is listed but has no file under src/\n",
          layers_name, m > "/dev/stderr"
        ++failures
      }
    }
    if (failures > 0) {
      printf "check_layers: %d failure(s); the layers are in %s, lowest first\n",
        failures, layers_name > "/dev/stderr"
      exit 1
    }
    printf "check_layers: %d modules in %d layers, every include runs down\n",
      length(layer_of), ranks
  }
'
