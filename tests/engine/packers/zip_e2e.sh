#!/usr/bin/env bash
# End to end: ZIP archives made by zip, 7z and the fixture writer, scanned by
# the real program and engine with the sample database: plain ones, and ones
# that hide behind junk, a decoy, a damaged member, a cut tail, a method
# without a decoder or encryption. Each scan runs in a
# working directory of its own, with VELTO4DIR on a copy of the database
# folder and VELTO4TMPDIR on a fresh folder, inside an IPC namespace of its
# own so that tests running side by side never meet on System V keys.
#
#   zip_e2e.sh VL_VELTO ENGINE_LIB_DIR DATABASE UNPACK_DUMP SOURCE_DIR
#
# Fails first of all when the engine cannot scan: when a plain test file
# composed here is not answered "Virus detected". Exits 77 (skipped) only
# when a tool it runs (unshare, timeout, zip, 7z, python3) is missing.
set -u

if [ $# -ne 5 ]; then
  echo "usage: $0 VL_VELTO ENGINE_LIB_DIR DATABASE UNPACK_DUMP SOURCE_DIR" >&2
  exit 2
fi
vl_velto=$1 libdir=$2 db=$3 unpack_dump=$4 src=$5
python=/usr/bin/python3

e2e_name=zip_e2e e2e_tools="zip 7z"
# shellcheck source=e2e_common.sh
source "$(dirname "$0")/e2e_common.sh"
[ -x "$unpack_dump" ] || fail "unpack_dump is not built ($unpack_dump)"

runs=0
# scan FILE: runs "vl_velto -scan $PWD/FILE" in a fresh working directory
# (run.N, holding a copy of FILE); sets $run and $answer (the last line of
# standard output). Fails the test when the program times out or leaves
# anything in the engine's temporary folder.
scan() {
  runs=$((runs + 1))
  run=$scratch/run.$runs
  mkdir -p "$run/tmp" "$run/velto"
  chmod 700 "$run/tmp"
  cp -R "$(dirname "$db")" "$run/data"
  cp "$files/$1" "$run/$1"
  if [ -n "${ini_text:-}" ]; then
    printf '%s\n' "$ini_text" > "$run/vl_velto.ini"
  fi
  (
    cd "$run" &&
      VELTO4DIR=$run/data VELTO4TMPDIR=$run/tmp LD_LIBRARY_PATH=$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} \
        timeout 120 "${ns[@]}" "$vl_velto" -scan "$PWD/$1"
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

# The program's outputs of a failed run.
show_run() {
  echo "  --- stdout"; sed 's/^/  /' "$run/stdout"
  echo "  --- stderr"; sed 's/^/  /' "$run/stderr"
  if [ -f "$run/vl_velto.log" ]; then
    echo "  --- vl_velto.log (end)"; tail -n 20 "$run/vl_velto.log" | sed 's/^/  /'
  fi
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

# The archives of the acceptance lines: stored, deflated, deflate64, an
# archive in an archive, a DOS program with an archive appended (offsets
# relative to the archive, and made absolute by zip -A), two encrypted ones;
# a clean archive as the control that not everything is rejected.
printf 'nothing to see here\n' > clean.txt
set -e
zip -q -0 s.zip eicar.com
zip -q -9 d.zip eicar.com
7z a -tzip -mm=Deflate64 d64.zip eicar.com > /dev/null
zip -q o.zip d.zip
{ printf 'MZ'; head -c 4094 /dev/zero; cat d.zip; } > sfx.exe
cp sfx.exe sfxa.exe
zip -qA sfxa.exe
zip -q -P pw z1.zip eicar.com
7z a -tzip -mem=AES256 -ppw z2.zip eicar.com > /dev/null
zip -q -9 clean.zip clean.txt
# The first member announces 0xF0000000 bytes, the second carries the test
# file deflated.
"$python" "$src/tests/fixtures/mkzip.py" --payload eicar.com forged-size f.zip

# Archives that hide behind other bytes, behind or in front of a decoy, behind
# a damaged member, without their directory, or in methods without a decoder.
# The deflated test file is the second member of each fixture.
for fx in prefix-3 prefix-200k prefix-gif glued-archive-decoy glued-decoy-archive glued-noise-archive-decoy \
  damaged-first-crc damaged-first-cut cut-before-directory python-bzip2 python-lzma; do
  "$python" "$src/tests/fixtures/mkzip.py" --payload eicar.com "$fx" "$fx.zip"
done
printf 'a decoy\n' > decoy.txt
zip -q -9 decoy.zip decoy.txt
{ head -c 3 /dev/urandom; cat d.zip; } > junk3.zip
cat d.zip decoy.zip > evil-decoy.zip
cat decoy.zip d.zip > decoy-evil.zip
# 7z stores a member as small as the test file whatever method it is asked
# for; zipfile's bzip2 and LZMA members (python-bzip2, python-lzma) are the
# unmonitorable ones. 7z's archives still go through as stored members.
7z a -tzip -mm=BZip2 bz.zip eicar.com > /dev/null
7z a -tzip -mm=LZMA lz.zip eicar.com > /dev/null
printf 'x' > one.txt
printf 'y' > two.txt
zip -q -P pw tiny.zip one.txt two.txt
"$python" "$src/tests/fixtures/mkzip.py" encrypted-directory encdir.zip
# Random data with end-record signatures planted in its last 5000 bytes,
# one of them with a central signature where its directory would begin.
"$python" - <<'PY'
import random, struct
rng = random.Random(20270103)
for k in range(4):
    data = bytearray(rng.randbytes(1 << 20))
    for _ in range(3):
        at = len(data) - 22 - rng.randrange(4900)
        size = 46 + rng.randrange(200)
        data[at:at + 22] = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, size, rng.randrange(1 << 20), 0)
        if k % 2:
            data[at - size:at - size + 4] = b"PK\x01\x02"
    open("planted%d.bin" % k, "wb").write(data)
PY
set +e

failures=0
check() { # FILE EXPECTED-ANSWER
  scan "$1"
  if [ "$answer" = "$2" ]; then
    echo "ok   $1: $answer"
  else
    echo "FAIL $1: expected \"$2\", got \"$answer\""
    show_run
    failures=$((failures + 1))
  fi
}

virus="0 REJECT - Virus detected (EICAR-Test-File)"
for f in s.zip d.zip d64.zip o.zip sfx.exe sfxa.exe f.zip; do
  check "$f" "$virus"
done
for f in z1.zip z2.zip; do
  check "$f" "0 REJECT - Warning - Unmonitorable content"
done
check clean.zip "0 OK - Message is clean"

for f in prefix-3.zip prefix-200k.zip prefix-gif.zip glued-archive-decoy.zip glued-decoy-archive.zip \
  glued-noise-archive-decoy.zip damaged-first-crc.zip damaged-first-cut.zip cut-before-directory.zip junk3.zip \
  evil-decoy.zip decoy-evil.zip; do
  check "$f" "$virus"
done
# A find is not given up for the damaged member in front of it, also when
# unmonitorable content is let through.
ini_text="VIRUS_ALLOW_UNMONITORABLE true"
for f in damaged-first-crc.zip damaged-first-cut.zip; do
  check "$f" "$virus"
done
ini_text=
for f in bz.zip lz.zip; do
  check "$f" "$virus"
done
for f in python-bzip2.zip python-lzma.zip tiny.zip encdir.zip; do
  check "$f" "0 REJECT - Warning - Unmonitorable content"
done
for k in 0 1 2 3; do
  check "planted$k.bin" "0 OK - Message is clean"
  if "$unpack_dump" "planted$k.bin" | grep -qxF "packer none"; then
    echo "ok   unpack_dump planted$k.bin: not an archive"
  else
    echo "FAIL unpack_dump planted$k.bin: opened as an archive"
    failures=$((failures + 1))
  fi
done

# The forged size through the unpacker alone: the first member is refused
# with 42056 and the listing goes on to the second, whose bytes are the
# test file (CRC-32 from Python's zlib).
crc=$("$python" -c 'import sys, zlib; print("%08x" % zlib.crc32(open(sys.argv[1], "rb").read()))' eicar.com)
dump=$("$unpack_dump" f.zip 2>&1)
for want in "member 1 42056 0 - big.bin" "member 2 0 68 $crc payload.txt"; do
  if printf '%s\n' "$dump" | grep -qxF "$want"; then
    echo "ok   unpack_dump f.zip: $want"
  else
    echo "FAIL unpack_dump f.zip: no line \"$want\" in:"
    printf '%s\n' "$dump" | sed 's/^/  /'
    failures=$((failures + 1))
  fi
done

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all end-to-end ZIP checks passed"
