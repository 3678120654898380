#!/usr/bin/env bash
# ARJ and LHA decoding speed, whole process: build/bin/unpack_dump against
# arj t on one 32 MiB mixed member (text, runs and noise) packed with arj a
# -m1 and -m4, and against lhasa's lha t on the same member packed by jlha
# (a1o5: -lh5-, a1o7: -lh7-; -lh1- and -lh3- through its library), best of
# 5 runs each; prints both rates in MB/s and their ratio (above 1:
# unpack_dump is faster). The LHA part is left out,
# saying so, without jlha or lhasa.
# Then the main-header search per object: unpack_dump over 1000 objects
# that are not ARJ archives (64 KB each, many 0x60 bytes), against one
# memchr pass over the same bytes (Python's bytes.find).
#
#   bench/lzh_bench.sh [BUILD_DIR]
set -eu
build=${1:-build}
dump=$build/bin/unpack_dump
[ -x "$dump" ] || { echo "unpack_dump is not built in $build" >&2; exit 2; }
command -v arj >/dev/null || { echo "arj is not installed" >&2; exit 77; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

python3 - "$dir/mixed.bin" <<'PY'
import random, sys
r = random.Random(5)
words = [b"alpha", b"beta", b"gamma", b"delta", b"packet", b"member", b"\n", b" "]
out = bytearray()
while len(out) < 32 << 20:
    k = r.random()
    if k < 0.6:
        out += b" ".join(r.choice(words) for _ in range(200))
    elif k < 0.8:
        out += bytes([r.randrange(256)]) * r.randrange(64, 4096)
    else:
        out += r.randbytes(4096)
open(sys.argv[1], "wb").write(out[:32 << 20])
PY

best() { # command...: best wall time of 5 runs, in seconds
  local b=
  for _ in 1 2 3 4 5; do
    local s e
    s=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    e=$(date +%s.%N)
    b=$(python3 -c "import sys; t = $e - $s; b = '$b'; print(min(t, float(b)) if b else t)")
  done
  echo "$b"
}

for m in 1 4; do
  (cd "$dir" && arj a -m$m -y m$m.arj mixed.bin >/dev/null)
  ours=$(best "$dump" --mask 8 "$dir/m$m.arj")
  theirs=$(best arj t -y "$dir/m$m.arj")
  python3 -c "
mb = 32 * 1048576 / 1e6
print('arj -m$m: unpack_dump %.1f MB/s, arj t %.1f MB/s, ratio %.2f' % (mb / $ours, mb / $theirs, $theirs / $ours))"
done

if command -v jlha >/dev/null && command -v lha >/dev/null; then
  for o in 5 7; do
    (cd "$dir" && jlha a1o$o lh$o.lzh mixed.bin >/dev/null 2>&1)
    ours=$(best "$dump" --mask 0x10000 "$dir/lh$o.lzh")
    theirs=$(best lha t "$dir/lh$o.lzh")
    python3 -c "
mb = 32 * 1048576 / 1e6
print('jlha a1o$o (-lh$o-): unpack_dump %.1f MB/s, lha t %.1f MB/s, ratio %.2f' % (mb / $ours, mb / $theirs, $theirs / $ours))"
  done
  # -lh1- and -lh3- through jlha's library (its command line writes only
  # -lh5- to -lh7-): -lh1- against lha t, -lh3- (which lhasa does not
  # read) against jlha t. -lh2- is left out: jlha writes it wrongly and
  # nothing else here writes it.
  if command -v javac >/dev/null && command -v java >/dev/null; then
    here=$(cd "$(dirname "$0")" && pwd)
    javac -cp /usr/share/java/jlha.jar -d "$dir" "$here/../tests/peer/JlhaWrite.java"
    printf '%s\n' "lh1.lzh -lh1- 1 mixed.bin" "lh3.lzh -lh3- 1 mixed.bin" > "$dir/jobs.txt"
    (cd "$dir" && java -cp /usr/share/java/jlha.jar:"$dir" JlhaWrite jobs.txt)
    for m in 1 3; do
      ours=$(best "$dump" --mask 0x10000 "$dir/lh$m.lzh")
      if [ $m = 1 ]; then peer="lha t"; else peer="jlha t"; fi
      theirs=$(best $peer "$dir/lh$m.lzh")
      python3 -c "
mb = 32 * 1048576 / 1e6
print('jlha library -lh$m-: unpack_dump %.1f MB/s, $peer %.1f MB/s, ratio %.2f' % (mb / $ours, mb / $theirs, $theirs / $ours))"
    done
  else
    echo "LHA -lh1-/-lh3- left out: java or javac (for jlha's library) is not installed"
  fi
else
  echo "LHA left out: jlha or lhasa (lha) is not installed"
fi

python3 - "$dir/objs" <<'PY'
import os, random, sys
os.makedirs(sys.argv[1])
r = random.Random(9)
for i in range(1000):
    b = bytearray(r.randbytes(65536))
    for j in range(0, 65536, 97):
        b[j] = 0x60
    open(os.path.join(sys.argv[1], "%04d.bin" % i), "wb").write(b)
PY
ours=$(best "$dump" --mask 8 "$dir"/objs/*.bin)
base=$(best "$dump" --mask 0 "$dir"/objs/*.bin)
scan=$(best python3 -c "
import glob, sys
for f in glob.glob(sys.argv[1] + '/*.bin'):
    d = open(f, 'rb').read()
    p = d.find(b'\x60')
    while p >= 0:
        p = d.find(b'\x60', p + 1)
" "$dir/objs")
python3 -c "
print('ARJ Identify over 1000 objects of 64 KB: %.2f ms per object above a run without unpackers (%.2f ms per object for one find-all pass in Python)' % (($ours - $base), $scan))"
