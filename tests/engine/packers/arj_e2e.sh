#!/usr/bin/env bash
# End to end: ARJ archives made by arj and crafted here, scanned by
# the real program and engine with the sample database. Each scan runs in a
# working directory of its own, with VELTO4DIR on a copy of the database
# folder and VELTO4TMPDIR on a fresh folder, inside an IPC namespace of its
# own so that tests running side by side never meet on System V keys.
#
#   arj_e2e.sh VL_VELTO ENGINE_LIB_DIR DATABASE UNPACK_DUMP SOURCE_DIR MEMBEROP VLPROBE HOOK_ENGINE SCAN_DB
#
# VLPROBE with the test-hook engine HOOK_ENGINE (and the database folder
# SCAN_DB) checks that a false ARJ main header inside another container
# does not take that container from its own unpacker.
#
# Fails first of all when the engine cannot scan. Exits 77 (skipped) only
# when a tool it runs (unshare, timeout, arj, python3) is missing.
set -u

if [ $# -ne 9 ]; then
  echo "usage: $0 VL_VELTO ENGINE_LIB_DIR DATABASE UNPACK_DUMP SOURCE_DIR MEMBEROP VLPROBE HOOK_ENGINE SCAN_DB" >&2
  exit 2
fi
vl_velto=$1 libdir=$2 db=$3 unpack_dump=$4 src=$5 memberop=$6 vlprobe=$7 hook_engine=$8 scan_db=$9
python=/usr/bin/python3

e2e_name=arj_e2e e2e_tools="arj prlimit sha256sum"
# shellcheck source=e2e_common.sh
source "$(dirname "$0")/e2e_common.sh"
[ -x "$unpack_dump" ] || fail "unpack_dump is not built ($unpack_dump)"
[ -x "$memberop" ] || fail "memberop is not built ($memberop)"
[ -x "$vlprobe" ] || fail "vlprobe is not built ($vlprobe)"
[ -f "$hook_engine" ] || fail "the test-hook engine is not built ($hook_engine)"

# shellcheck source=e2e_scan.sh
source "$(dirname "$0")/e2e_scan.sh"

# The archives: every method of a compressible member (EICAR then 6000
# bytes of text), an extended header (-2o), a self-extractor (-je), the
# archive behind 20 KB of noise (found) and behind 70 KB (not searched), a
# garbled member and a flipped data byte.
set -e
{ cat eicar.com; head -c 6000 "$src/README.md"; yes 'arj test line' | head -c 3000; } > ep.com
for m in 0 1 2 3 4; do arj a -m$m -y m$m.arj ep.com >/dev/null; done
arj a -2o -y x.arj ep.com >/dev/null
arj a -je -m1 -y s.arj ep.com >/dev/null
[ -f s.exe ] && mv s.exe s.arj
"$python" -c 'import random, sys; sys.stdout.buffer.write(random.Random(1).randbytes(20000))' > p.exe
cat m1.arj >> p.exe
"$python" -c 'import random, sys; sys.stdout.buffer.write(random.Random(2).randbytes(70000))' > p70.exe
cat m1.arj >> p70.exe
arj a -gpw -y g.arj eicar.com >/dev/null
"$python" -c 'import sys; d = bytearray(open("m1.arj", "rb").read()); d[len(d) // 2] ^= 0x40; open("bad.arj", "wb").write(d)'
set +e

for f in m0.arj m1.arj m2.arj m3.arj m4.arj x.arj s.arj p.exe; do
  scan "$f"
  case $answer in
    "0 REJECT - Virus detected (EICAR-Test-File)"*) echo "ok   $f: $answer" ;;
    *) note_fail "$f: expected the test file, got \"$answer\""; show_run ;;
  esac
done
check g.arj "0 REJECT - Warning - Unmonitorable content"
check bad.arj "0 REJECT - Warning - Archive is corrupted"
scan p70.exe
case $answer in
  *"Virus detected"*) note_fail "p70.exe: an archive behind 70 KB was searched: $answer" ;;
  *) echo "ok   p70.exe: $answer" ;;
esac

# Every method against arj's own test and bytes: the member unpack_dump
# writes equals the file arj put in.
for f in m0.arj m1.arj m2.arj m3.arj m4.arj x.arj s.arj p.exe; do
  rm -rf out && mkdir out
  VELTO4TMPDIR=$scratch "$unpack_dump" --mask 8 --out out "$f" > dump.txt
  if grep -q '^member 1 0 ' dump.txt && cmp -s out/1.bin ep.com; then
    echo "ok   unpack_dump $f: bytes equal"
  else
    note_fail "unpack_dump $f:"; sed 's/^/  /' dump.txt
  fi
done

# Removal: first, middle, last and only member, a name in another case;
# arj t then passes and lists exactly the members left.
printf 'first member text\n' > a.txt
printf 'middle member text\n' > b.txt
printf 'last member text\n' > c.txt
remove_check() { # ARCHIVE-FILES... -- NAME EXPECTED-LEFT...
  local files=() name
  while [ "$1" != -- ]; do files+=("$1"); shift; done
  shift; name=$1; shift
  rm -f r.arj
  arj a -m1 -y r.arj "${files[@]}" >/dev/null
  out=$("$memberop" delete --any r.arj "$name" 2>&1)
  left=$(arj l r.arj 2>/dev/null | awk '/^-----/ {n++; next} n == 1 {print $1}' | sort | tr '\n' ' ')
  want=$(printf '%s\n' "$@" | sort | tr '\n' ' ')
  [ $# -eq 0 ] && want=""
  # arj t counts an archive without files as an error: then it must say so and nothing else.
  if [ $# -eq 0 ]; then
    arj t r.arj 2>&1 | grep -q '^ *0 file(s)$' && ! arj t r.arj 2>&1 | grep -qi 'crc\|bad\|corrupt'
  else
    arj t r.arj >/dev/null 2>&1
  fi
  tested=$?
  if [ "$out" = ok ] && [ $tested -eq 0 ] && [ "$left" = "$want" ]; then
    echo "ok   delete $name from ${files[*]}: left $left"
  else
    note_fail "delete $name from ${files[*]}: $out, left \"$left\", wanted \"$want\""
  fi
}
remove_check a.txt b.txt c.txt -- a.txt b.txt c.txt
remove_check a.txt b.txt c.txt -- B.TXT a.txt c.txt
remove_check a.txt b.txt c.txt -- c.txt a.txt b.txt
remove_check a.txt b.txt ep.com -- ep.com a.txt b.txt
remove_check ep.com -- ep.com
# A removal that cannot write its new file leaves the archive as it was and
# nothing beside it.
arj a -m1 -y r.arj a.txt b.txt c.txt >/dev/null
before=$(sha256sum < r.arj)
out=$(prlimit --fsize=100 "$memberop" delete --any r.arj a.txt 2>&1)
if [ "$out" != ok ] && [ "$(sha256sum < r.arj)" = "$before" ] && [ -z "$(ls -A | grep vlnew)" ]; then
  echo "ok   delete under a file size limit: refused ($out), archive unchanged"
else
  note_fail "delete under a file size limit: $out; changed or left: $(ls -A | grep vlnew)"
fi

# A packed-program container of the test-hook unpacker (bit 15) whose first
# member's name is an ARJ main header: with a CRC that fails, ARJ (bit 3,
# probed first) must leave the container to its unpacker, whose member is
# then scanned; with a CRC that holds, ARJ takes it (the check has teeth).
for crc in bad good; do
  "$python" - "$src/tests/fixtures" "$crc" <<'PY'
import struct, sys, zlib
sys.path.insert(0, sys.argv[1])
import make
basic = bytes([30, 11, 1, 2, 0, 0, 2, 0]) + bytes(22) + b"bait\0\0"
crc = zlib.crc32(basic) ^ (1 if sys.argv[2] == "bad" else 0)
bait = b"\x60\xea" + struct.pack("<H", len(basic)) + basic + struct.pack("<I", crc) + b"\0\0"
with open("bait_%s.tc" % sys.argv[2], "wb") as f:
    f.write(make.container([make.member(bait, make.marked(4096))], magic=b"VLTP"))
PY
  mkdir -p "$scratch/probetmp"
  out=$("${ns[@]}" "$vlprobe" --lib "$hook_engine" --dir "$scan_db" --tmp "$scratch/probetmp" --mask 0x8008 scan \
    "$PWD/bait_$crc.tc" 2>&1)
  found=no
  printf '%s\n' "$out" | grep -q 'VlTest.Scan.Marker' && found=yes
  if { [ $crc = bad ] && [ $found = yes ]; } || { [ $crc = good ] && [ $found = no ]; }; then
    echo "ok   ARJ look-alike with a $crc CRC in a test container: marker found $found"
  else
    note_fail "ARJ look-alike with a $crc CRC in a test container: marker found $found in:"
    printf '%s\n' "$out" | sed 's/^/  /'
  fi
done

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all end-to-end ARJ checks passed"
