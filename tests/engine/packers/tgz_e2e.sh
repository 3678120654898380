#!/usr/bin/env bash
# End to end: tar, gzip and bzip2 files made by the archivers and the fixture writer, scanned by
# the real program and engine with the sample database. Each scan runs in a
# working directory of its own, with VELTO4DIR on a copy of the database
# folder and VELTO4TMPDIR on a fresh folder, inside an IPC namespace of its
# own so that tests running side by side never meet on System V keys.
#
#   tgz_e2e.sh VL_VELTO ENGINE_LIB_DIR DATABASE UNPACK_DUMP SOURCE_DIR
#
# Fails first of all when the engine cannot scan: when a plain test file
# composed here is not answered "Virus detected". Exits 77 (skipped) only
# when a tool it runs (unshare, timeout, tar, gzip, bzip2, python3) is missing.
set -u

if [ $# -ne 5 ]; then
  echo "usage: $0 VL_VELTO ENGINE_LIB_DIR DATABASE UNPACK_DUMP SOURCE_DIR" >&2
  exit 2
fi
vl_velto=$1 libdir=$2 db=$3 unpack_dump=$4 src=$5
python=/usr/bin/python3

e2e_name=tgz_e2e e2e_tools="tar gzip bzip2"
# shellcheck source=e2e_common.sh
source "$(dirname "$0")/e2e_common.sh"
[ -x "$unpack_dump" ] || fail "unpack_dump is not built ($unpack_dump)"

# shellcheck source=e2e_scan.sh
source "$(dirname "$0")/e2e_scan.sh"

# The files of the acceptance lines: a plain tar, the tar gzipped, two
# gzip members (the payload first, so a trailer's size must not end it), a
# trailer size of 0, a gzip file cut short, and the tar evasions of the
# fixture writer (the payload between two 2 MB clean members).
printf 'ok\n' > ok.txt
set -e
tar cf t.tar ok.txt eicar.com
gzip -c t.tar > t.tgz
{ gzip -c eicar.com; gzip -c ok.txt; } > m.gz
{ gzip -c ok.txt; gzip -c eicar.com; } > m2.gz
gzip -c eicar.com > i0.gz
"$python" -c 'import sys; d = bytearray(open(sys.argv[1], "rb").read()); d[-4:] = bytes(4); open(sys.argv[1], "wb").write(d)' i0.gz
head -c -20 t.tgz > cut.tgz
"$python" "$src/tests/fixtures/mktar.py" --payload eicar.com evasions D
mv D/*.tar .
tar cf clean.tar ok.txt
gzip -c clean.tar > clean.tgz
# Cap: 2 MB of zeros against a member limit of 1 MiB, once with the true
# trailer size and once with a forged one of 100.
head -c 2M /dev/zero | gzip > z.gz
"$python" -c 'import sys, struct; d = bytearray(open(sys.argv[1], "rb").read()); d[-4:] = struct.pack("<I", 100); open(sys.argv[2], "wb").write(d)' z.gz z100.gz
head -c 2M /dev/zero | bzip2 > z.bz2
set +e

virus="0 REJECT - Virus detected (EICAR-Test-File)"
for f in t.tar t.tgz m.gz m2.gz i0.gz cut.tgz emptyname.tar paxsize.tar base256.tar signedsum.tar mzfirst.tar \
  mailfirst.tar longname.tar prefix.tar nopadding.tar; do
  check "$f" "$virus"
done
check clean.tar "0 OK - Message is clean"
check clean.tgz "0 OK - Message is clean"
for f in z.gz z100.gz; do
  VELTO4MAXMEMBER=1048576 check "$f" "0 REJECT - Warning - Unmonitorable content"
done

# A removal through the TAR unpacker takes the test file out for good.
memberop=$(dirname "$unpack_dump")/memberop
head -c 3000 /dev/urandom > r3
tar cf rm.tar ok.txt eicar.com r3
if "$memberop" --packer 9 delete rm.tar eicar.com >/dev/null && [ "$(tar tf rm.tar | tr '\n' ' ')" = "ok.txt r3 " ]; then
  check rm.tar "0 OK - Message is clean"
else
  note_fail "memberop --packer 9 delete rm.tar eicar.com: $(tar tf rm.tar 2>&1 | tr '\n' ' ')"
fi

# Through the unpacker alone: a gzip file cut short lists what was decoded,
# then 42129; the bzip2 of the zeros passes the member limit.
expect_dump() { # WANTED-LINE ARGS...
  local want=$1
  shift
  local dump
  dump=$(VELTO4TMPDIR=$scratch/dumptmp "$unpack_dump" "$@" 2>&1)
  if printf '%s\n' "$dump" | grep -qxF "$want"; then
    echo "ok   unpack_dump $*: $want"
  else
    note_fail "unpack_dump $*: no line \"$want\" in:"
    printf '%s\n' "$dump" | sed 's/^/  /'
  fi
}
mkdir -p "$scratch/dumptmp"
expect_dump "end 42129" cut.tgz
expect_dump "member 1 42056 0 - z" --max-member 1048576 z.bz2
# A member of 4.1 GiB is refused and the listing goes on behind its data.
if "$python" "$src/tests/fixtures/mktar.py" --payload eicar.com huge huge.tar 2>/dev/null; then
  expect_dump "member 1 42056 0 - huge.bin" huge.tar
  crc=$("$python" -c 'import sys, zlib; print("%08x" % zlib.crc32(open(sys.argv[1], "rb").read()))' eicar.com)
  expect_dump "member 2 0 68 $crc payload.txt" huge.tar
  rm -f huge.tar
else
  echo "note: no room for a 4.1 GiB sparse file here; the huge-member check is left out"
fi

# BZIP2 is left out of the filter's mask: through the engine with every
# unpacker, two concatenated streams and a parallel compressor's many.
probe=$(dirname "$unpack_dump")/vlprobe
{ bzip2 -c ok.txt; bzip2 -c eicar.com; } > m.bz2
head -c 3000000 /dev/urandom > r
tar cf r.tar r eicar.com
# pbzip2 compresses 900,000-byte pieces into one stream each; Python does
# the same where pbzip2 is not installed.
if command -v pbzip2 >/dev/null 2>&1; then
  pbzip2 -c r.tar > p.bz2
else
  "$python" -c 'import bz2, sys; d = open(sys.argv[1], "rb").read(); sys.stdout.buffer.write(b"".join(bz2.compress(d[i:i + 900000]) for i in range(0, len(d), 900000)))' r.tar > p.bz2
fi
for f in m.bz2 p.bz2; do
  out=$(cd "$files" && VELTO4DIR=$(dirname "$db") LD_LIBRARY_PATH=$libdir timeout 120 "${ns[@]}" "$probe" \
    --lib "$libdir/libveltoengine.so" --tmp "$scratch/dumptmp" --mask 0xFFFFF scan "$PWD/$f" 2>&1)
  if printf '%s\n' "$out" | grep -q EICAR-Test-File; then
    echo "ok   vlprobe --mask 0xFFFFF $f: EICAR-Test-File"
  else
    note_fail "vlprobe --mask 0xFFFFF $f: no EICAR-Test-File in:"
    printf '%s\n' "$out" | sed 's/^/  /'
  fi
done
if [ -n "$(ls -A "$scratch/dumptmp/_velto4_" 2>/dev/null)" ]; then
  note_fail "left in the temporary folder: $(ls -A "$scratch/dumptmp/_velto4_" | tr '\n' ' ')"
fi

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all end-to-end TAR, GZIP and BZIP2 checks passed"
