#!/usr/bin/env bash
# End to end: LHA archives crafted here (EICAR then 6000 bytes of GPL-2,
# stored at levels 0, 1 and 2, and with a Unix mode of a directory or a
# link in front of that content), packed by jlha and as -lh2-/-lh3- by
# mklzh.py, scanned by vlprobe through the real engine with the packer mask
# that includes LHA. Then removal through memberop, checked by lhasa, and a removal
# that cannot write leaves the archive unchanged.
#
#   lha_e2e.sh VLPROBE ENGINE_LIB DATABASE_DIR MEMBEROP TESTDATA_DIR
#
# Exits 77 (skipped) only when a tool it runs (lha, prlimit, python3,
# sha256sum) is missing or the samples are absent.
set -u

if [ $# -ne 5 ]; then
  echo "usage: $0 VLPROBE ENGINE_LIB DATABASE_DIR MEMBEROP TESTDATA_DIR" >&2
  exit 2
fi
vlprobe=$1 engine=$2 dbdir=$3 memberop=$4 testdata=$5
for t in lha prlimit python3 sha256sum; do
  command -v $t >/dev/null 2>&1 || { echo "SKIPPED: $t is not installed"; exit 77; }
done
[ -f "$testdata/originals/lhasa/gpl-2" ] || { echo "SKIPPED: sample files not found in $testdata"; exit 77; }
[ -x "$vlprobe" ] || { echo "FAIL: vlprobe is not built ($vlprobe)"; exit 1; }
[ -x "$memberop" ] || { echo "FAIL: memberop is not built ($memberop)"; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1

python3 - "$testdata/originals/lhasa/gpl-2" <<'PY'
import struct, sys
eicar = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-" + b"STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
ep = eicar + open(sys.argv[1], "rb").read()[:6000]


def crc16(d):
    c = 0
    for b in d:
        c ^= b
        for _ in range(8):
            c = (c >> 1) ^ 0xA001 if c & 1 else c >> 1
    return c


def ext_list(exts):
    out = b""
    for i, e in enumerate(exts):
        out += e + struct.pack("<H", len(exts[i + 1]) + 2 if i + 1 < len(exts) else 0)
    return out, (len(exts[0]) + 2 if exts else 0)


def member(level, name, data, exts=()):
    exts = [bytes([t]) + d for t, d in exts]
    fixed = lambda packed: b"-lh0-" + struct.pack("<IIIBB", packed, len(data), 0, 0x20, level)
    if level == 0:
        body = fixed(len(data)) + bytes([len(name)]) + name + struct.pack("<H", crc16(data))
        return bytes([len(body), sum(body) & 0xFF]) + body + data
    if level == 1:
        tail, first = ext_list(exts)
        body = fixed(len(data) + len(tail)) + bytes([len(name)]) + name + struct.pack("<H", crc16(data)) + b"U" + \
            struct.pack("<H", first)
        return bytes([len(body), sum(body) & 0xFF]) + body + tail + data
    tail, first = ext_list([b"\x01" + name] + exts)
    body = fixed(len(data)) + struct.pack("<H", crc16(data)) + b"U" + struct.pack("<H", first) + tail
    total = len(body) + 2
    return struct.pack("<H", total) + body + data


for level in (0, 1, 2):
    open("l%d.lzh" % level, "wb").write(member(level, b"ep.com", ep) + b"\0")
for mode, tag in ((0x41ED, "dir"), (0xA1FF, "link")):
    open("%smode.lzh" % tag, "wb").write(member(1, b"ep.com", ep, [(0x50, struct.pack("<H", mode))]) + b"\0")
text = lambda n: (b"member %s\n" % n) * 50
open("r.lzh", "wb").write(b"".join(member(1, n, text(n)) for n in (b"a.txt", b"b.txt", b"c.txt")) + b"\0")
PY

failures=0
note_fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}
probe() { # FILE MASK
  mkdir -p "$scratch/tmp"
  LD_LIBRARY_PATH=$(dirname "$engine")${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} timeout 120 "$vlprobe" --lib "$engine" \
    --dir "$dbdir" --tmp "$scratch/tmp" --mask "$2" scan "$PWD/$1" 2>&1
}
for f in l0.lzh l1.lzh l2.lzh dirmode.lzh linkmode.lzh; do
  lha tq "$f" >/dev/null 2>&1 || note_fail "lhasa rejects the fixture $f"
  if probe "$f" 0x107FF | grep -q "^0 0 EICAR-Test-File "; then
    echo "ok   $f: EICAR found"
  else
    note_fail "$f: EICAR not found:"
    probe "$f" 0x107FF | sed 's/^/  /'
  fi
done
# The same content packed by jlha (its command line at three header levels
# and stored; its library for -lh1- and -lh3-) and as -lh2- and -lh3- by
# mklzh.py, each checked by a reader we did not write first.
python3 - "$testdata/originals/lhasa/gpl-2" <<'PY'
import sys
eicar = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-" + b"STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
open("ep.com", "wb").write(eicar + open(sys.argv[1], "rb").read()[:6000])
PY
here=$(cd "$(dirname "$0")" && pwd)
packed=()
for m in -lh2- -lh3-; do
  python3 "$here/../../fixtures/mklzh.py" pack $m ep.com "mk$m.lzh" || note_fail "mklzh.py $m"
  packed+=("mk$m.lzh")
done
if command -v unar >/dev/null 2>&1; then
  mkdir -p unar && (cd unar && unar -q -f ../mk-lh2-.lzh >/dev/null 2>&1) && cmp -s unar/ep.com ep.com ||
    note_fail "unar does not read mk-lh2-.lzh back to ep.com"
else
  echo "skipped the unar check of mk-lh2-.lzh: unar is not installed"
fi
if command -v jlha >/dev/null 2>&1; then
  for a in a0o5 a1o6 a2o7 az; do
    jlha $a "j$a.lzh" ep.com >/dev/null 2>&1 || note_fail "jlha $a"
    packed+=("j$a.lzh")
  done
  if command -v javac >/dev/null 2>&1 && command -v java >/dev/null 2>&1; then
    javac -cp /usr/share/java/jlha.jar -d "$scratch" "$here/../../peer/JlhaWrite.java" &&
      printf '%s\n' "jl-lh1-.lzh -lh1- 1 ep.com" "jl-lh3-.lzh -lh3- 2 ep.com" > jobs.txt &&
      java -cp /usr/share/java/jlha.jar:"$scratch" JlhaWrite jobs.txt || note_fail "jlha's library"
    packed+=(jl-lh1-.lzh jl-lh3-.lzh)
  else
    echo "skipped jlha's library archives: java or javac is not installed"
  fi
  # jlha p prints "::::::::\nep.com\n::::::::\n" (25 bytes) before the member.
  jlha p mk-lh3-.lzh 2>/dev/null | tail -c +26 | cmp -s - ep.com || note_fail "jlha does not read mk-lh3-.lzh back to ep.com"
else
  echo "skipped the jlha archives: jlha is not installed"
fi
for f in "${packed[@]}"; do
  if probe "$f" 0x107FF | grep -q "^0 0 EICAR-Test-File "; then
    echo "ok   $f: EICAR found"
  else
    note_fail "$f: EICAR not found:"
    probe "$f" 0x107FF | sed 's/^/  /'
  fi
done

# remove_check NAME LEFT...: removes NAME from a fresh copy of r.lzh.
remove_check() {
  local name=$1
  shift
  cp r.lzh x.lzh
  out=$("$memberop" delete --any x.lzh "$name" 2>&1)
  left=$(lha lq x.lzh 2>/dev/null | awk '{print $NF}' | grep '\.txt$' | tr '\n' ' ')
  want=$(printf '%s ' "$@")
  [ $# -eq 0 ] && want=""
  if [ "$out" = ok ] && lha tq x.lzh >/dev/null 2>&1 && [ "$left" = "$want" ]; then
    echo "ok   delete $name: left $left"
  else
    note_fail "delete $name: $out, left \"$left\", wanted \"$want\""
  fi
}
remove_check a.txt b.txt c.txt
remove_check B.TXT a.txt c.txt
remove_check c.txt a.txt b.txt
before=$(sha256sum < r.lzh)
out=$(prlimit --fsize=100 "$memberop" delete --any r.lzh a.txt 2>&1)
if [ "$out" != ok ] && [ "$(sha256sum < r.lzh)" = "$before" ] && [ "$(ls -A | grep -c vlnew)" = 0 ]; then
  echo "ok   delete under a file size limit: refused ($out), archive unchanged"
else
  note_fail "delete under a file size limit: $out; changed or left: $(ls -A | grep vlnew)"
fi

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all end-to-end LHA checks passed"
