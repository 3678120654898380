#!/usr/bin/env bash
# End to end: RAR archives of the fixture writer and the public samples,
# scanned by the real program and engine with the sample database, and
# members removed through the RAR unpacker. Each scan runs in a working
# directory of its own, with VELTO4DIR on a copy of the database folder and
# VELTO4TMPDIR on a fresh folder, inside an IPC namespace of its own.
#
#   rar_e2e.sh VL_VELTO ENGINE_LIB_DIR DATABASE UNPACK_DUMP SOURCE_DIR SAMPLES
#
# Fails first of all when the engine cannot scan. Exits 77 (skipped) only
# when a tool it runs or compares against (unshare, timeout, lsar, unar,
# zip, python3) is missing; the sample checks are left out, with a note,
# when SAMPLES/rar is absent.
set -u

if [ $# -ne 6 ]; then
  echo "usage: $0 VL_VELTO ENGINE_LIB_DIR DATABASE UNPACK_DUMP SOURCE_DIR SAMPLES" >&2
  exit 2
fi
vl_velto=$1 libdir=$2 db=$3 unpack_dump=$4 src=$5 samples=$6/rar
python=/usr/bin/python3

e2e_name=rar_e2e e2e_tools="lsar unar zip"
# shellcheck source=e2e_common.sh
source "$(dirname "$0")/e2e_common.sh"
[ -x "$unpack_dump" ] || fail "unpack_dump is not built ($unpack_dump)"
memberop=$(dirname "$unpack_dump")/memberop
[ -x "$memberop" ] || fail "memberop is not built ($memberop)"

runs=0
# scan FILE: vl_velto -scan $PWD/FILE in a fresh working directory; sets
# $run and $answer (the last line of standard output, with anything left
# in the engine's temporary folder).
scan() {
  runs=$((runs + 1))
  run=$scratch/run.$runs
  mkdir -p "$run/tmp" "$run/velto"
  chmod 700 "$run/tmp"
  cp -R "$(dirname "$db")" "$run/data"
  cp "$files/$1" "$run/$(basename "$1")"
  (
    cd "$run" &&
      VELTO4DIR=$run/data VELTO4TMPDIR=$run/tmp LD_LIBRARY_PATH=$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} \
        timeout 120 "${ns[@]}" "$vl_velto" -scan "$PWD/$(basename "$1")"
  ) > "$run/stdout" 2> "$run/stderr"
  local rc=$?
  answer=$(tail -n 1 "$run/stdout")
  if [ $rc -ne 0 ]; then
    answer="(exit $rc) $answer"
  fi
  if [ -d "$run/tmp/_velto4_" ] && [ -n "$(ls -A "$run/tmp/_velto4_")" ]; then
    answer="$answer [left in _velto4_: $(ls -A "$run/tmp/_velto4_" | tr '\n' ' ')]"
  fi
}

show_run() {
  echo "  --- stdout"; sed 's/^/  /' "$run/stdout"
  echo "  --- stderr"; sed 's/^/  /' "$run/stderr"
}

scan eicar.com
case $answer in
  "0 REJECT - Virus detected"*) ;;
  *)
    echo "FAIL: the engine cannot scan: vl_velto -scan eicar.com answered \"$answer\""
    show_run
    exit 1
    ;;
esac

failures=0
note_fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}
check() { # FILE EXPECTED-ANSWER
  scan "$1"
  if [ "$answer" = "$2" ]; then
    echo "ok   $1: $answer"
  else
    note_fail "$1: expected \"$2\", got \"$answer\""
    show_run
  fi
}

virus="0 REJECT - Virus detected (EICAR-Test-File)"
unmon="0 REJECT - Warning - Unmonitorable content"
clean="0 OK - Message is clean"

set -e
"$python" "$src/tests/fixtures/mkrar.py" --payload eicar.com all fx
"$python" "$src/tests/fixtures/mkrar.py" --payload eicar.com deep e.rar
{ printf 'MZ'; head -c 4094 /dev/zero; cat e.rar; } > rsfx.exe
zip -q -0 r.zip e.rar
set +e
lsar -t e.rar >/dev/null || note_fail "lsar -t e.rar"

# The payload between two 2 MB members, in a program and inside a ZIP; in
# a program behind a ZM stub, behind directories, with large-size fields,
# in a solid archive and with no end block.
for f in e.rar rsfx.exe r.zip fx/mz.rar fx/zm.rar fx/dirs.rar fx/large.rar fx/solid.rar fx/noend.rar; do
  check "$f" "$virus"
done
# What cannot be looked into is never clean.
for f in fx/encrypted.rar fx/hdrenc.rar fx/split.rar; do
  check "$f" "$unmon"
done
# A program holding the bare signature, and one with the archive beyond the
# search, are scanned as bytes.
check fx/baresig.rar "$clean"
if [ -d "$samples" ]; then
  for f in sharpcompress/Rar.Encrypted.rar sharpcompress/Rar.encrypted_filesOnly.rar sharpcompress/Rar5.rar \
    sharpcompress/Rar15.rar sharpcompress/Rar.multi.part01.rar; do
    cp "$samples/$f" "$files/$(basename "$f")"
    check "$(basename "$f")" "$unmon"
  done
  cp "$samples/sharpcompress/Rar.malformed_512byte.rar" "$samples/sharpcompress/Rar.rar" \
    "$samples/sharpcompress/Rar.solid.rar" "$files/"
  check Rar.malformed_512byte.rar "0 REJECT - Warning - Archive is corrupted"
  check Rar.rar "$clean"
else
  echo "note: no sample archives at $samples; the sample checks are left out"
fi

# header_crcs FILE: every block header CRC of a RAR 2.x/3.x file holds.
header_crcs() {
  "$python" - "$1" <<'PY'
import struct, sys, zlib
d = open(sys.argv[1], "rb").read()
p = d.find(b"Rar!\x1a\x07\x00") + 7
while p + 7 <= len(d):
    crc, t, fl, sz = struct.unpack_from("<HBHH", d, p)
    if sz < 7 or zlib.crc32(d[p + 2:p + sz]) & 0xFFFF != crc:
        sys.exit("bad header at %d" % p)
    add = struct.unpack_from("<I", d, p + 7)[0] if (t == 0x74 or fl & 0x8000) else 0
    if t == 0x74 and fl & 0x100:
        add |= struct.unpack_from("<I", d, p + 32)[0] << 32
    if t == 0x7B:
        break
    p += sz + add
PY
}

# Removal: the payload from the three-member archive.
cp fx/three.rar three.rar
if "$memberop" --packer 5 delete three.rar eicar.com >/dev/null && lsar -t three.rar >/dev/null &&
  [ "$(unar -q -o - three.rar a.txt)" = "first clean member" ] &&
  [ "$(unar -q -o - three.rar c.txt)" = "third clean member" ] && ! grep -q EICAR-STANDARD three.rar &&
  header_crcs three.rar; then
  check three.rar "$clean"
else
  note_fail "memberop --packer 5 delete three.rar eicar.com"
fi
# The first member keeps the signature and main header; the last cuts at its header.
cp fx/three.rar first.rar
"$memberop" --packer 5 delete first.rar a.txt >/dev/null && cmp -n 20 first.rar fx/three.rar &&
  lsar -t first.rar >/dev/null && [ "$(lsar first.rar | tail -n +2 | tr '\n' ' ')" = "eicar.com c.txt " ] ||
  note_fail "delete the first member"
cp fx/three.rar last.rar
last=$(( $(stat -c %s fx/three.rar) - 7 - 37 - 19 ))
"$memberop" --packer 5 delete last.rar c.txt >/dev/null && [ "$(stat -c %s last.rar)" = "$last" ] &&
  cmp -n "$last" last.rar fx/three.rar || note_fail "delete the last member: $(stat -c %s last.rar), not $last"
# The whole name, ignoring case: only report.doc goes.
cp fx/reportdoc.rar rd.rar
"$memberop" --packer 5 delete rd.rar REPORT.DOC >/dev/null && lsar -t rd.rar >/dev/null &&
  [ "$(lsar rd.rar | tail -n +2 | tr '\n' ' ')" = "REPORT.DOC.BAK " ] || note_fail "delete report.doc"
"$memberop" --packer 5 delete rd.rar REPORT.DOC >/dev/null 2>&1 && note_fail "a second delete of report.doc succeeded"
if [ -d "$samples" ]; then
  cp Rar.rar rr.rar
  "$memberop" --packer 5 delete rr.rar 'exe\test.exe' >/dev/null && lsar -t rr.rar >/dev/null && header_crcs rr.rar &&
    [ "$(lsar rr.rar | tail -n +2 | grep -v '/$' | tr '\n' ' ')" = "тест.txt jpg/test.jpg " ] ||
    note_fail "delete exe\\test.exe from Rar.rar: $(lsar rr.rar 2>&1 | tr '\n' ' ')"
  cp Rar.solid.rar rs.rar
  out=$("$memberop" --packer 5 delete rs.rar 'exe\test.exe' 2>&1)
  case $out in *38*) ;; *) note_fail "delete from a solid archive: $out" ;; esac
  cmp -s rs.rar Rar.solid.rar || note_fail "a solid archive changed"
fi

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all end-to-end RAR checks passed"
