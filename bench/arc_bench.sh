#!/usr/bin/env bash
# ARC decoding speed, whole process: build/bin/unpack_dump (which decodes
# every member at Open into its temporary directory and extracts it) against
# `nomarch -t`, over one 32 MiB mixed member crunched by `arc a` (method 8)
# and squashed by `arc aq` (method 9). Best of 5 runs each; prints MB/s of
# unpacked bytes, the ratio (aim: at least 0.5) and the bytes written to the
# temporary directory per archive (strace; aim: the unpacked size once).
#
#   bench/arc_bench.sh [BUILD_DIR]     (default: build)
set -eu
build=${1:-build}
dump=$(cd "$build" && pwd)/bin/unpack_dump
for tool in arc nomarch python3; do
  command -v $tool >/dev/null || { echo "$tool is not installed"; exit 77; }
done
[ -x "$dump" ] || { echo "unpack_dump is not built ($dump)"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/arc_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
# Text, skewed and random bytes in 64 KiB pieces, 32 MiB in all.
python3 - <<'PY'
import random
rnd = random.Random(5)
text = open("/usr/share/common-licenses/GPL-2", "rb").read() if __import__("os").path.exists(
    "/usr/share/common-licenses/GPL-2") else b"the quick brown fox jumps over the lazy dog\n" * 400
out = bytearray()
while len(out) < 32 << 20:
    kind = rnd.randrange(4)
    if kind < 2:
        start = rnd.randrange(len(text) - 1)
        out += (text[start:] + text)[:65536]
    elif kind == 2:
        out += bytes(rnd.choice(b"etaoin shrdlu\r\n") for _ in range(65536))
    else:
        out += rnd.randbytes(65536)
open("MIXED.DAT", "wb").write(bytes(out[:32 << 20]))
PY

size=$(stat -c %s MIXED.DAT)
arc a a8.arc MIXED.DAT >/dev/null
arc aq a9.arc MIXED.DAT >/dev/null
mkdir -p tmp

best() { # COMMAND...: the best wall time of 5 runs, in seconds
  local b=
  for _ in 1 2 3 4 5; do
    local s e
    s=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    e=$(date +%s.%N)
    b=$(python3 -c "import sys; t = $e - $s; b = '$b'; print(t if not b or t < float(b) else b)")
  done
  echo "$b"
}

for a in a8.arc a9.arc; do
  method=$(arc v $a | sed -n 3p | awk '{print $3}')
  ours=$(VELTO4TMPDIR=$work/tmp best "$dump" --mask 0x2000 "$a")
  theirs=$(best nomarch -t "$a")
  rm -rf out && mkdir out
  "$dump" --mask 0x2000 --out out "$a" >/dev/null
  cmp -s out/1.bin MIXED.DAT || { echo "$a: unpack_dump's bytes differ from the input"; exit 1; }
  written=unknown
  if command -v strace >/dev/null; then
    written=$(VELTO4TMPDIR=$work/tmp strace -f -e trace=openat,write -o trace.txt "$dump" --mask 0x2000 "$a" \
      >/dev/null 2>&1; python3 - <<'PY'
import re
fds, total = set(), 0
for line in open("trace.txt"):
    m = re.search(r'openat\(\d+, "m\d+", .*\) = (\d+)', line)
    if m:
        fds.add(m.group(1))
        continue
    m = re.search(r'write\((\d+), .*\) = (\d+)', line)
    if m and m.group(1) in fds:
        total += int(m.group(2))
print(total)
PY
)
  fi
  python3 -c "
size, ours, theirs = $size, $ours, $theirs
print('%s (%s): unpack_dump %.1f MB/s, nomarch -t %.1f MB/s, ratio %.2f; written to the temporary directory: %s bytes (member %d)'
      % ('$a', '$method', size / ours / 1e6, size / theirs / 1e6, theirs / ours, '$written', size))"
done
