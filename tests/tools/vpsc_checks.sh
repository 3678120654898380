#!/usr/bin/env bash
# Acceptance checks of the database compiler against tools it does not
# share code with: the independent reader vpsread.py, zlib-flate, binutils,
# nasm's disassembler and ClamAV.
#   vpsc_checks.sh CHECK VPSC SOURCE_DIR
set -euo pipefail
check=$1 vpsc=$2 top=$3
tools=$top/tests/tools db=$top/tests/data/db
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
read_py() { python3 "$tools/vpsread.py" "$@"; }
fail() { echo "FAILED: $*" >&2; exit 1; }
build() { "$vpsc" build "$1" -o "$2"; }

case $check in
ids)
  got=$("$vpsc" id --name EICAR-Test-File --type 3 --sub 0)
  [ "$got" = 9AF0923D ] || fail "vpsc id gives $got"
  py=$(python3 -c 'import struct,zlib
r=b"EICAR-Test-File".ljust(30,b"\0")+struct.pack("<HI",3,0)
print("%08X"%((~zlib.crc32(r,~0x4F3D810A&0xFFFFFFFF))&0xFFFFFFFF))
print("%08X"%((~zlib.crc32(b"123456789",~0x4F3D810A&0xFFFFFFFF))&0xFFFFFFFF))')
  [ "$py" = "$(printf '9AF0923D\n10F85E79')" ] || fail "the Python formula gives $py"
  build "$db/full-v1.src" "$work/400.vps"
  read_py "$work/400.vps" --ids > "$work/ids"
  grep -qx 'EICAR-Test-File 9AF0923D' "$work/ids" || fail "vpsread --ids lacks EICAR"
  # Every record: vpsc's identifier equals the reader's.
  python3 - "$work/400.vps" "$vpsc" "$tools" <<'PY'
import subprocess, sys
sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv[3])
import vpsread
v = vpsread.Vps(open(sys.argv[1], "rb").read())
for name, t, sub, extra in v.records():
    got = subprocess.check_output([sys.argv[2], "id", "--name", name, "--type", str(t), "--sub", str(sub)]).decode().strip()
    assert got == "%08X" % vpsread.ident(name, t, sub), (name, got)
for name, t, sub in (("VlTest.Macro.Ole", 0x10, 1),):
    got = subprocess.check_output([sys.argv[2], "id", "--name", name, "--type", str(t), "--sub", str(sub), "--extra", "1"]).decode().strip()
    assert got == "%08X" % vpsread.ident(name, t, sub, 1), (name, got)
PY
  ;;
determinism)
  for f in minimal full-v1 full-v2; do
    build "$db/$f.src" "$work/a.vps"
    build "$db/$f.src" "$work/b.vps"
    cmp "$work/a.vps" "$work/b.vps" || fail "$f: two builds differ"
  done
  ;;
reader)
  build "$db/full-v1.src" "$work/v1.vps"
  read_py "$work/v1.vps" --check "$db/full-v1.src" --all-sections || fail "full-v1"
  for f in minimal full-v2; do
    build "$db/$f.src" "$work/$f.vps"
    read_py "$work/$f.vps" --check "$db/$f.src" || fail "$f"
  done
  build "$top/data/sample/sample.src" "$work/sample.vps"
  read_py "$work/sample.vps" --check "$top/data/sample/sample.src" --all-sections || fail sample
  # The reader must notice a record that differs from the source.
  sed 's/^pattern 2 0x03 0 VlTest.Exact.A 56/pattern 2 0x03 0 VlTest.Exact.A 57/' "$db/full-v1.src" > "$work/changed.src"
  if read_py "$work/v1.vps" --check "$work/changed.src" --base "$db" 2>/dev/null; then
    fail "the reader missed a changed pattern"
  fi
  ;;
roundtrip)
  for src in "$db/minimal.src" "$db/full-v1.src" "$db/full-v2.src" "$top/data/sample/sample.src"; do
    n=$(basename "$src" .src)
    build "$src" "$work/$n.vps"
    "$vpsc" dump "$work/$n.vps" -o "$work/$n.dump"
    build "$work/$n.dump/db.src" "$work/$n.again.vps"
    cmp "$work/$n.vps" "$work/$n.again.vps" || fail "$n: dump and rebuild differ"
  done
  ;;
zlib-flate)
  build "$db/full-v1.src" "$work/400.vps"
  tail -c +653 "$work/400.vps" | zlib-flate -uncompress > "$work/body.zf"
  read_py "$work/400.vps" --body > "$work/body.py"
  cmp "$work/body.zf" "$work/body.py" || fail "zlib-flate and vpsread expand differently"
  [ "$(head -c 1 < <(tail -c +653 "$work/400.vps") | od -An -tx1 | tr -d ' ')" = 78 ] || fail "not a zlib stream"
  ;;
mutants)
  build "$db/full-v1.src" "$work/400.vps"
  python3 "$tools/vpsmut.py" "$work/400.vps" "$work/mut"
  n=0
  while read -r f cls; do
    got=$(read_py "$work/mut/$f" --classify)
    [ "$got" = "$cls" ] || fail "$f: classified $got, meant $cls"
    n=$((n + 1))
  done < "$work/mut/expected.txt"
  [ $n -ge 20 ] || fail "only $n mutants"
  ;;
relocs)
  bash "$tools/check_relocs.sh" "$vpsc" "$top" "$top/data/modules/test_engine.c"
  ;;
disasm)
  build "$db/full-v1.src" "$work/400.vps"
  "$vpsc" dump "$work/400.vps" -o "$work/d"
  for c in "$work"/d/routine-*.code; do
    objdump -D -b binary -m i386 "$c" | grep -qw ret || fail "objdump finds no ret in $c"
    ndisasm -b32 "$c" | grep -qw ret || fail "ndisasm finds no ret in $c"
    if ndisasm -b32 "$c" | grep -qw db; then fail "$c holds bytes that are no instruction"; fi
  done
  ;;
clamav)
  python3 "$tools/make_samples.py" "$work/s"
  build "$db/full-v2.src" "$work/v2.vps"
  "$vpsc" export-ndb "$work/v2.vps" -o "$work/v2.ndb"
  build "$db/full-v1.src" "$work/v1.vps"
  "$vpsc" export-ndb "$work/v1.vps" -o "$work/v1.ndb"
  for v in v1 v2; do
    (cd "$work/s" && clamscan --no-summary -d "$work/$v.ndb" -- *.com *.bin *.exe *.doc *.txt) > "$work/$v.out" 2>&1 || true
    python3 - "$work/s/expected.txt" "$work/$v.ndb" "$work/$v.out" <<'PY' || exit 1
import sys
names = {l.split(":")[0] for l in open(sys.argv[2])}
found = {}
for l in open(sys.argv[3]):
    if l.rstrip().endswith(" FOUND"):
        f, rest = l.split(": ", 1)
        found[f] = rest.split()[0].replace(".UNOFFICIAL", "")
ok = True
for l in open(sys.argv[1]):
    f, want = l.split()
    want = want if want in names else None   # only the pattern set is exported
    if found.get(f) != want:
        print("%s: clamscan found %s, the database says %s" % (f, found.get(f), want))
        ok = False
sys.exit(0 if ok else 1)
PY
  done
  ;;
bench60k)
  python3 "$tools/gen_refusals.py" bench "$work" "$top/data/modules/test_engine.c"
  "$vpsc" build "$work/bench60k.src" -o "$work/400.vps" --stats > "$work/stats"
  cat "$work/stats"
  used=$(sed -n 's/^arena: fill [0-9]* bytes, used \([0-9]*\) bytes.*/\1/p' "$work/stats")
  hint=$(sed -n 's/^hint: //p' "$work/stats")
  [ -n "$used" ] && [ "$used" -lt 16777216 ] || fail "arena $used"
  [ "$hint" -ge "$used" ] || fail "hint $hint below the used size $used"
  grep -q '^patterns: set 1 6000, set 2 54000$' "$work/stats" || fail "record counts"
  ;;
*)
  fail "unknown check $check"
  ;;
esac
echo "$check: ok"
