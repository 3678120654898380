#!/usr/bin/env bash
# Adding and removing members of tar, gzip and bzip2 files through the
# unpackers (memberop --packer N), checked with tar, Python's tarfile,
# gzip -t and bzip2 -t: removal takes every copy of a name and its data,
# appends write the expected header and padding, and a write that fails
# (a file size limit) leaves a tar listing its old members and a gzip or
# bzip2 file byte for byte as it was.
#
#   tgz_memberop_check.sh MEMBEROP
#
# Exits 77 (skipped) only when tar, gzip, bzip2 or python3 is missing.
set -u
memberop=$1
for tool in tar gzip bzip2 python3 cmp; do
  command -v "$tool" >/dev/null 2>&1 || { echo "SKIPPED: $tool is not installed"; exit 77; }
done
[ -x "$memberop" ] || { echo "FAIL: memberop is not built ($memberop)"; exit 1; }
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tgz_memberop.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1

failures=0
ok() { echo "ok   $*"; }
bad() { echo "FAIL $*"; failures=$((failures + 1)); }

printf 'ok\n' > ok.txt
# A marker standing in for a payload, so that its removal can be looked for.
printf 'MARKER-STANDARD-MEMBER-%s\n' "$(seq 1 20 | tr '\n' '-')" > marker.txt
head -c 3000 /dev/urandom > r

tar cf a.tar ok.txt marker.txt r
if "$memberop" --packer 9 delete a.tar marker.txt >/dev/null && [ "$(tar tf a.tar | tr '\n' ' ')" = "ok.txt r " ] &&
  ! grep -q MARKER-STANDARD a.tar && tar xOf a.tar r | cmp -s - r; then
  ok "tar removal: ok.txt r remain, r intact, no marker bytes"
else
  bad "tar removal: $(tar tf a.tar 2>&1 | tr '\n' ' ')"
fi

tar cf d.tar ok.txt marker.txt r && tar rf d.tar marker.txt
if "$memberop" --packer 9 delete d.tar MARKER.TXT >/dev/null && [ "$(tar tf d.tar | tr '\n' ' ')" = "ok.txt r " ]; then
  ok "tar removal of an appended duplicate: both copies go"
else
  bad "tar removal of a duplicate: $(tar tf d.tar 2>&1 | tr '\n' ' ')"
fi
out=$("$memberop" --packer 9 delete d.tar absent.txt)
[ "$out" = "delete 202" ] && ok "tar removal of an absent name: 202" || bad "absent name: $out"

head -c 1000 /dev/urandom > s1000
head -c 1024 /dev/urandom > s1024
cp a.tar b.tar
"$memberop" --packer 9 add b.tar s1000 s1000 >/dev/null && "$memberop" --packer 9 add b.tar s1024 s1024 >/dev/null
if tar -tvf b.tar >/dev/null 2>tar.err && python3 -m tarfile -l b.tar >/dev/null &&
  tar xOf b.tar s1000 | cmp -s - s1000 && tar xOf b.tar s1024 | cmp -s - s1024; then
  ok "tar append of 1000 and 1024 bytes: tar -tvf and tarfile list them"
else
  bad "tar append: $(tar -tvf b.tar 2>&1 | tr '\n' ' ')"
fi
python3 - b.tar <<'PY' && ok "tar append: the header fields and paddings" || bad "tar append: header bytes"
import sys
d = open(sys.argv[1], "rb").read()
i = d.index(b"s1000\0")
h = d[i:i + 512]
want = {100: b"644\0\0\0\0\0", 108: b"1750\0\0\0\0", 116: b"12\0\0\0\0\0\0", 124: b"1750" + bytes(8),
        136: b"6551165020\0\0", 156: b"\0", 257: b"ustar\0", 263: b"\0\0", 265: b"user\0", 297: b"other\0"}
for at, v in want.items():
    assert h[at:at + len(v)] == v, (at, h[at:at + len(v)])
s = sum(h[:148]) + 8 * 32 + sum(h[156:])
assert h[148:156] == (b"%o" % s).ljust(8, b"\0"), h[148:156]
assert d[i + 512 + 1000:i + 512 + 1024] == bytes(24)
j = d.index(b"s1024\0")
assert d[j + 512 + 1024:j + 512 + 1536] == bytes(512) and len(d) == j + 512 + 1536
PY
long=$(printf 'd%.0s' $(seq 1 130))/name.bin
gnu=$(printf 'g%.0s' $(seq 1 130))
"$memberop" --packer 9 add b.tar "$long" s1000 >/dev/null && "$memberop" --packer 9 add b.tar "$gnu" s1000 >/dev/null
names=$(python3 -c 'import sys, tarfile; print(" ".join(m.name for m in tarfile.open(sys.argv[1])))' b.tar)
[ "$names" = "ok.txt r s1000 s1024 $long $gnu" ] && ok "tar append of long names (ustar prefix, GNU long name)" ||
  bad "long names: $names"

head -c 300000 /dev/urandom > big
cp a.tar c.tar
(trap '' XFSZ; ulimit -f 64; "$memberop" --packer 9 add c.tar big big >/dev/null)
[ "$(tar tf c.tar 2>/dev/null | tr '\n' ' ')" = "ok.txt r " ] && ok "tar append past a size limit: old members listed" ||
  bad "tar append past a size limit: $(tar tf c.tar 2>&1 | tr '\n' ' ')"

for kind in gz bz2; do
  if [ $kind = gz ]; then bit=10 tool=gzip; else bit=11 tool=bzip2; fi
  $tool -c ok.txt > e.$kind
  chmod 640 e.$kind
  if "$memberop" --packer $bit add e.$kind any s1000 >/dev/null && $tool -t e.$kind && $tool -dc e.$kind | cmp -s - s1000 &&
    [ "$(stat -c %a e.$kind)" = 640 ]; then
    ok "$kind add: $tool -t passes, decodes to the source, mode kept"
  else
    bad "$kind add"
  fi
  cp e.$kind f.$kind
  (trap '' XFSZ; ulimit -f 64; "$memberop" --packer $bit add f.$kind any big >/dev/null)
  cmp -s e.$kind f.$kind && ok "$kind add past a size limit: the file is unchanged" || bad "$kind add past a limit"
  out=$("$memberop" --packer $bit delete e.$kind any)
  [ "$out" = "delete 38" ] && ok "$kind removal: 38" || bad "$kind removal: $out"
done
leftover=$(ls -A | grep vlnew)
[ -z "$leftover" ] && ok "no replacement file left behind" || bad "left behind: $leftover"

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all tar, gzip and bzip2 member operation checks passed"
