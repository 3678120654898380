#!/usr/bin/env bash
# Benchmark: the build of the 60k-pattern database in the first process
# against the attach of a second process to it, and their ratio. Not run by
# ctest; needs root (its own IPC namespace).
#   load_attach.sh [BUILDDIR]      (default: build)
set -euo pipefail
top=$(cd "$(dirname "$0")/../../../.." && pwd)
build=${1:-$top/build}
[ "$(id -u)" -eq 0 ] || { echo "load_attach.sh: needs root for unshare --ipc"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir -m 1777 "$work/tmp"
python3 "$top/tests/tools/gen_refusals.py" bench "$work" "$top/data/modules/test_engine.c"
"$build/bin/vpsc" build "$work/bench60k.src" -o "$work/400.vps" >/dev/null
rm -f "$work/bench60k.src"
VELTO4DIR=$work VELTO4TMPDIR=$work/tmp unshare --ipc bash -c '
  set -e
  probe=$1
  "$probe" timing 5 >"$2/first" &
  for _ in $(seq 600); do [ -s "$2/first" ] && break; sleep 0.1; done
  "$probe" timing 0 >"$2/second"
  wait
' _ "$build/bin/dbsetprobe" "$work"
first=$(cat "$work/first")
second=$(cat "$work/second")
echo "first process (builds):   $first"
echo "second process (attaches): $second"
awk -v a="$first" -v b="$second" 'BEGIN {
  split(a, x, " "); split(b, y, " ");
  build = x[2] + x[5]; attach = y[2] + y[5];
  ratio = attach > 0 ? build / attach : 0;
  printf "build %.1f ms, attach %.3f ms, ratio %.0f\n", build, attach, ratio }'
