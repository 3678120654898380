#!/usr/bin/env bash
# Adding and removing ZIP members through the unpacker (memberop --packer 2),
# checked after every change with unzip -t, zip -T, 7z t and Python's
# zipfile: the remaining members list and extract to their old bytes, no
# window of a removed member is left, and every refusal or failed write
# leaves the archive byte for byte as it was and nothing beside it.
#
#   zip_memberop_check.sh MEMBEROP [SAMPLES]
#
# SAMPLES is the folder of the public sample archives (their cases are
# skipped with a message when it is absent). Exits 77 (skipped) only when
# zip, unzip, 7z or python3 is missing.
set -u
memberop=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
samples=${2:-}
for tool in zip unzip 7z python3 cmp; do
  command -v "$tool" >/dev/null 2>&1 || { echo "SKIPPED: $tool is not installed"; exit 77; }
done
[ -x "$memberop" ] || { echo "FAIL: memberop is not built ($memberop)"; exit 1; }
scratch=$(mktemp -d "${TMPDIR:-/tmp}/zip_memberop.XXXXXX") || exit 1
trap 'chmod -R u+w "$scratch" 2>/dev/null; rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1

failures=0
ok() { echo "ok   $*"; }
bad() { echo "FAIL $*"; failures=$((failures + 1)); }

# Every oracle accepts the archive, it lists exactly the names given (in any
# order), and each name that is also a file here extracts to that file.
valid() {
  local archive=$1
  shift
  # unzip and zip -T reject an archive without members, and warn (exit 1)
  # about offsets that count from the ZIP data behind a stub (lenient=1).
  if [ $# -gt 0 ] && [ "${lenient:-0}" = 0 ]; then
    unzip -tq "$archive" >/dev/null 2>&1 || { echo "unzip -t rejects $archive"; return 1; }
    zip -T "$archive" >/dev/null 2>&1 || { echo "zip -T rejects $archive"; return 1; }
  fi
  7z t "$archive" >/dev/null 2>&1 || { echo "7z t rejects $archive"; return 1; }
  python3 - "$archive" "$@" <<'PY' || return 1
import os, sys, zipfile
archive, names = sys.argv[1], sys.argv[2:]
z = zipfile.ZipFile(archive)
bad = z.testzip()
if bad is not None:
    sys.exit("zipfile: bad member %s" % bad)
listed = sorted(z.namelist())
if listed != sorted(names):
    sys.exit("zipfile lists %s, expected %s" % (listed, sorted(names)))
for n in names:
    if os.path.isfile(n) and z.read(n) != open(n, 'rb').read():
        sys.exit("member %s differs from its source" % n)
PY
}

# No 64-byte window of file $2 is left anywhere in $1.
gone() {
  python3 - "$1" "$2" <<'PY'
import sys
data, member = open(sys.argv[1], 'rb').read(), open(sys.argv[2], 'rb').read()
for i in range(0, max(1, len(member) - 63)):
    if member[i:i + 64] in data:
        sys.exit("a window at %d of %s is left" % (i, sys.argv[2]))
PY
}

# The operation's code ("ok" is 0); "open" when memberop could not open the
# archive for a removal itself.
code() {
  local out
  out=$("$memberop" --packer 2 "$@" 2>/dev/null | tail -n 1)
  case $out in
    ok) echo 0 ;;
    "") echo open ;;
    *) echo "${out##* }" ;;
  esac
}

# Nothing but the listed files in the current folder.
only() {
  local want have
  want=$(printf '%s\n' "$@" | sort | tr '\n' ' ')
  have=$(ls -A | sort | tr '\n' ' ')
  [ "$want" = "$have" ] || { echo "folder holds: $have"; return 1; }
}

mkdir w && cd w || exit 1
printf 'clean\n' > clean.txt
seq 1 3000 > nums.txt
head -c 4000 /dev/urandom > rand.bin
printf 'X5O!P%%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*' > eicar.com
mkdir -p d1 d2 && printf 'one\n' > d1/a.txt && printf 'two\n' > d2/a.txt

# Removal of the first, a middle and the last member; names compare
# ignoring case, the stored name whole.
for victim in clean.txt rand.bin nums.txt; do
  rm -f a.zip && zip -q -9 a.zip clean.txt rand.bin nums.txt
  rest=$(printf '%s\n' clean.txt rand.bin nums.txt | grep -vx "$victim")
  rc=$(code delete a.zip "$(echo "$victim" | tr a-z A-Z)")
  # shellcheck disable=SC2086
  msg=$(valid a.zip $rest) && [ "$rc" = 0 ] && ok "remove $victim" || bad "remove $victim: rc=$rc $msg"
done
rm -f a.zip && zip -q -0 a.zip clean.txt rand.bin nums.txt && code delete a.zip rand.bin >/dev/null
gone a.zip rand.bin && ok "removed stored member leaves no window" || bad "removed stored member left bytes"

# Folders and duplicate listed names: only the whole stored name matches.
rm -f f.zip && zip -q f.zip d1/a.txt d2/a.txt clean.txt && cp f.zip f.saved
rc=$(code delete f.zip a.txt)
[ "$rc" = 2 ] && cmp -s f.zip f.saved && ok "a.txt does not match d1/a.txt (2)" || bad "a.txt in folders: rc=$rc"
rc=$(code delete f.zip D2/A.TXT)
msg=$(valid f.zip d1/a.txt clean.txt) && [ "$rc" = 0 ] && ok "remove d2/a.txt" || bad "remove d2/a.txt: rc=$rc $msg"

# The only member out: a 22-byte archive, which takes a new member again.
rm -f one.zip && zip -q one.zip eicar.com
rc=$(code delete one.zip eicar.com)
size=$(stat -c %s one.zip)
msg=$(valid one.zip) && [ "$rc" = 0 ] && [ "$size" = 22 ] && ok "remove the only member: 22 bytes" ||
  bad "remove the only member: rc=$rc size=$size $msg"
rc=$(code add one.zip clean.txt clean.txt)
msg=$(valid one.zip clean.txt) && [ "$rc" = 0 ] && ok "add into the empty archive" || bad "add into empty: rc=$rc $msg"

# Adding: behind the old members, before the comment, a second entry of an
# existing name kept.
rm -f c.zip && zip -q c.zip clean.txt nums.txt && printf 'the comment' | zip -q -z c.zip
rc=$(code add c.zip dir/rand.bin rand.bin)
cp rand.bin dir_rand.bin
msg=$(valid c.zip clean.txt nums.txt dir/rand.bin) && [ "$rc" = 0 ] &&
  python3 -c "import zipfile,sys; z=zipfile.ZipFile('c.zip'); sys.exit(z.comment!=b'the comment' or z.read('dir/rand.bin')!=open('rand.bin','rb').read())" &&
  ok "add keeps the comment" || bad "add with comment: rc=$rc $msg"
rc=$(code add c.zip clean.txt nums.txt)
n=$(python3 -c "import zipfile; print([i.filename for i in zipfile.ZipFile('c.zip').infolist()].count('clean.txt'))")
[ "$rc" = 0 ] && [ "$n" = 2 ] && 7z t c.zip >/dev/null 2>&1 && ok "add an existing name: two entries" || bad "add existing name: rc=$rc n=$n"

# Members written with data descriptors (zip to a pipe, Python on a stream):
# the header's sizes are 0, the member's bytes must still go.
rm -f p.zip && zip -q -0 - rand.bin clean.txt | cat > p.zip
rc=$(code delete p.zip rand.bin)
msg=$(valid p.zip clean.txt) && [ "$rc" = 0 ] && gone p.zip rand.bin && ok "remove a bit-3 member (zip -)" ||
  bad "bit-3 member (zip -): rc=$rc $msg"
python3 - <<'PY'
import zipfile
class Stream:
    def __init__(self): self.f = open('s.zip', 'wb'); self.n = 0
    def write(self, b): self.n += len(b); return self.f.write(b)
    def tell(self): raise OSError
    def flush(self): self.f.flush()
    def close(self): self.f.close()
s = Stream()
with zipfile.ZipFile(s, 'w', zipfile.ZIP_STORED) as z:
    for n in ('clean.txt', 'rand.bin', 'nums.txt'):
        with z.open(n, 'w') as w: w.write(open(n, 'rb').read())
s.close()
PY
rc=$(code delete s.zip rand.bin)
msg=$(valid s.zip clean.txt nums.txt) && [ "$rc" = 0 ] && gone s.zip rand.bin && ok "remove a bit-3 member (Python stream)" ||
  bad "bit-3 member (Python): rc=$rc $msg"

# Self-extractors: offsets from the ZIP data (no zip -A) and from the file.
head -c 3000 /dev/urandom > stub
rm -f r.zip && zip -q r.zip clean.txt nums.txt rand.bin && cat stub r.zip > rel.exe && cp rel.exe abs.exe && zip -q -A abs.exe
for sfx in rel.exe abs.exe; do
  lenient=0; [ $sfx = rel.exe ] && lenient=1
  rc=$(code delete $sfx nums.txt)
  msg=$(valid $sfx clean.txt rand.bin) && [ "$rc" = 0 ] && ok "remove from $sfx" || bad "remove from $sfx: rc=$rc $msg"
  rc=$(code add $sfx eicar.com eicar.com)
  msg=$(valid $sfx clean.txt rand.bin eicar.com) && [ "$rc" = 0 ] && cmp -s <(head -c 3000 $sfx) stub &&
    ok "add to $sfx" || bad "add to $sfx: rc=$rc $msg"
done
lenient=0

# Refusals, each leaving the archive as it was: an end record of another
# disk (add 22, remove 205), two records at one local header and a record
# past the directory (42125), no such member (2).
rm -f b.zip && zip -q b.zip clean.txt nums.txt rand.bin
python3 - <<'PY'
import struct
d = bytearray(open('b.zip', 'rb').read())
e = d.rfind(b'PK\x05\x06')
disk = bytearray(d); disk[e + 4] = 1; open('disk1.zip', 'wb').write(disk)
cd = struct.unpack_from('<I', d, e + 16)[0]
def records(buf):
    p, out = cd, []
    while buf[p:p + 4] == b'PK\x01\x02':
        out.append(p)
        n, x, c = struct.unpack_from('<HHH', buf, p + 28)
        p += 46 + n + x + c
    return out
r = records(d)
two = bytearray(d); struct.pack_into('<I', two, r[1] + 42, struct.unpack_from('<I', d, r[0] + 42)[0])
open('twoatone.zip', 'wb').write(two)
past = bytearray(d); struct.pack_into('<I', past, r[0] + 42, cd + 4); open('past.zip', 'wb').write(past)
PY
for c in "add disk1.zip x clean.txt:22" "delete disk1.zip clean.txt:205" "delete twoatone.zip nums.txt:42125" \
         "delete past.zip clean.txt:42125" "delete b.zip missing.txt:2"; do
  args=${c%:*}
  want=${c##*:}
  set -- $args
  cp "$2" saved
  rc=$(code "$@")
  cmp -s "$2" saved && [ "$rc" = "$want" ] && ok "$args: $want, unchanged" || bad "$args: rc=$rc (want $want)"
done

cp b.zip saved
rc=$(code delete b.zip "")
rc2=$(code add b.zip "" clean.txt)
cmp -s b.zip saved && [ "$rc" = 22 ] && [ "$rc2" = 22 ] && ok "empty member name: 22" || bad "empty name: rc=$rc/$rc2"

# Links: an archive path that is a symbolic link (40) and an archive with a
# second hard link (31) are refused and left alone.
rm -f t.zip && zip -q t.zip clean.txt nums.txt && cp t.zip t.saved && ln -s t.zip sym.zip && ln t.zip hard.zip
rc=$(code delete sym.zip clean.txt)
rc2=$(code add sym.zip x clean.txt)
cmp -s t.zip t.saved && [ "$rc" = open ] && [ "$rc2" = 40 ] && ok "archive behind a symbolic link: 40" ||
  bad "symbolic link: rc=$rc/$rc2"
rc=$(code delete hard.zip clean.txt)
rc2=$(code add hard.zip x clean.txt)
cmp -s t.zip t.saved && [ "$rc" = 31 ] && [ "$rc2" = 31 ] && ok "archive with two hard links: 31" ||
  bad "hard link: rc=$rc/$rc2"
rm -f sym.zip hard.zip t.saved saved

# A file size limit midway (the disk full): the archive unchanged and no
# file left beside it.
mkdir ../full && cd ../full || exit 1
cp ../w/rand.bin ../w/nums.txt ../w/clean.txt . && head -c 200000 /dev/urandom > big.bin
zip -q -0 z.zip big.bin nums.txt clean.txt && cp z.zip ../z.saved
(trap '' XFSZ; ulimit -f 150; "$memberop" --packer 2 delete z.zip nums.txt >/dev/null 2>&1)
cmp -s z.zip ../z.saved && only big.bin nums.txt clean.txt rand.bin z.zip && ok "remove past a size limit: unchanged" ||
  bad "remove past a size limit"
(trap '' XFSZ; ulimit -f 250; "$memberop" --packer 2 add z.zip more big.bin >/dev/null 2>&1)
cmp -s z.zip ../z.saved && only big.bin nums.txt clean.txt rand.bin z.zip && ok "add past a size limit: unchanged" ||
  bad "add past a size limit"
cd ../w || exit 1

# A folder that cannot be written (not for root, who writes anyway).
if [ "$(id -u)" != 0 ]; then
  mkdir ro && cp b.zip ro/ && chmod a-w ro
  rc=$(code delete ro/b.zip clean.txt)
  chmod u+w ro
  cmp -s ro/b.zip b.zip && [ "$rc" = 13 ] && ok "folder not writable: 13" || bad "folder not writable: rc=$rc"
else
  echo "skip folder not writable: running as root"
fi

# The archive is never opened to be emptied, and one rename puts the new
# one in place.
if command -v strace >/dev/null 2>&1 && strace -o /dev/null true 2>/dev/null; then
  for op in "delete st.zip nums.txt" "add st.zip more.bin rand.bin"; do
    rm -f st.zip && zip -q st.zip clean.txt nums.txt
    # shellcheck disable=SC2086
    strace -f -e trace=openat,open,creat,rename,renameat,renameat2 -o trace.log "$memberop" --packer 2 $op >/dev/null 2>&1
    truncs=$(grep 'st\.zip"' trace.log | grep -c O_TRUNC)
    renames=$(grep -E 'rename(at2?)?\(' trace.log | grep -c 'st\.zip"')
    [ "$truncs" = 0 ] && [ "$renames" = 1 ] && 7z t st.zip >/dev/null 2>&1 &&
      ok "${op%% *}: no emptying open of the archive, one rename onto it" ||
      bad "${op%% *}: $truncs emptying opens, $renames renames: $(grep st.zip trace.log | tr '\n' ' ')"
  done
  rm -f trace.log st.zip
else
  echo "skip strace checks: strace is not installed or cannot trace here"
fi

# The public samples, on copies.
if [ -n "$samples" ] && [ -d "$samples/sharpcompress" ]; then
  s=$samples/sharpcompress
  cp "$s/Zip.uncompressed.zip" u.zip
  names=$(python3 -c "import zipfile; print(' '.join(zipfile.ZipFile('u.zip').namelist()))")
  rc=$(code delete u.zip File1.txt)
  [ "$rc" = 2 ] && ok "Zip.uncompressed.zip: File1.txt alone matches nothing (2)" || bad "File1.txt: rc=$rc"
  rc=$(code delete u.zip Folder/File1.txt)
  n=$(python3 -c "import zipfile; z=zipfile.ZipFile('u.zip'); print(len([i for i in z.infolist() if not i.is_dir()]))")
  7z t u.zip >/dev/null 2>&1 && [ "$rc" = 0 ] && unzip -tq u.zip >/dev/null 2>&1 &&
    ! unzip -Z1 u.zip | grep -qx Folder/File1.txt && ok "Zip.uncompressed.zip minus Folder/File1.txt ($n files left of: $names)" ||
    bad "Zip.uncompressed.zip: rc=$rc"
  cp "$s/Zip.none.datadescriptors.zip" dd.zip
  first=$(python3 -c "import zipfile; print([i.filename for i in zipfile.ZipFile('dd.zip').infolist() if not i.is_dir()][0])")
  python3 -c "import zipfile,sys; open('victim','wb').write(zipfile.ZipFile('dd.zip').read(sys.argv[1]))" "$first"
  rc=$(code delete dd.zip "$first")
  7z t dd.zip >/dev/null 2>&1 && [ "$rc" = 0 ] && gone dd.zip victim && ok "Zip.none.datadescriptors.zip minus $first" ||
    bad "Zip.none.datadescriptors.zip: rc=$rc"
  for f in Zip.deflate.zip Zip.EntryComment.zip Zip.LongComment.zip; do
    cp "$s/$f" x.zip
    first=$(python3 -c "import zipfile; print([i.filename for i in zipfile.ZipFile('x.zip').infolist() if not i.is_dir()][0])")
    rc=$(code delete x.zip "$first")
    rc2=$(code add x.zip added.txt clean.txt)
    7z t x.zip >/dev/null 2>&1 && [ "$rc" = 0 ] && [ "$rc2" = 0 ] &&
      python3 -c "import zipfile,sys; z=zipfile.ZipFile('x.zip'); sys.exit(z.testzip() is not None or z.read('added.txt')!=b'clean\n' or sys.argv[1] in z.namelist())" "$first" &&
      ok "$f: remove $first, add one" || bad "$f: rc=$rc/$rc2"
  done
  cp "$s/Zip.zip64.zip" z64.zip && cp z64.zip saved
  first=$(python3 -c "import zipfile; print(zipfile.ZipFile('z64.zip').namelist()[0])")
  rc=$(code delete z64.zip "$first")
  rc2=$(code add z64.zip x clean.txt)
  cmp -s z64.zip saved && [ "$rc" = 38 ] && [ "$rc2" = 38 ] && ok "Zip.zip64.zip: 38, unchanged" || bad "zip64: rc=$rc/$rc2"
  # libarchive's nested archive, self-extractor and sizes-at-end archive:
  # the first member goes, a new one comes, zipfile still accepts it and 7z
  # as well as it did (it warns about the self-extractor's stub).
  for f in test_read_format_zip_nested.zip test_read_format_zip_sfx test_read_format_zip_length_at_end.zip; do
    [ -f "$samples/libarchive/$f" ] || { echo "skip $f: not among the samples"; continue; }
    cp "$samples/libarchive/$f" la.zip
    seven=$(7z t la.zip >/dev/null 2>&1; echo $?)
    first=$(python3 -c "import zipfile; print([i.filename for i in zipfile.ZipFile('la.zip').infolist() if not i.is_dir()][0])")
    rest=$(python3 -c "import zipfile,sys; print(' '.join(sorted(n for n in zipfile.ZipFile('la.zip').namelist() if n != sys.argv[1])))" "$first")
    rc=$(code delete la.zip "$first")
    rc2=$(code add la.zip added.txt clean.txt)
    now=$(python3 -c "import zipfile; z=zipfile.ZipFile('la.zip'); assert z.testzip() is None; print(' '.join(sorted(n for n in z.namelist() if n != 'added.txt')))" 2>&1)
    [ "$(7z t la.zip >/dev/null 2>&1; echo $?)" = "$seven" ] && [ "$rc" = 0 ] && [ "$rc2" = 0 ] && [ "$now" = "$rest" ] &&
      ok "$f: remove $first, add one" || bad "$f: rc=$rc/$rc2 left: $now (want $rest)"
  done
  c=$samples/commons-compress/archive_with_trailer.zip
  if [ -f "$c" ]; then
    cp "$c" tr.zip
    first=$(python3 -c "import zipfile; print(zipfile.ZipFile('tr.zip').namelist()[0])")
    rc=$(code delete tr.zip "$first")
    7z t tr.zip >/dev/null 2>&1 && [ "$rc" = 0 ] && ok "archive_with_trailer.zip minus $first" || bad "trailer: rc=$rc"
  fi
else
  echo "skip public samples: not found in '${samples}'"
fi

stray=$(ls -A . ../full | grep -c '^\.vlzip' || true)
[ "$stray" = 0 ] && ok "no working file left" || bad "$stray working files left"

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all ZIP member operation checks passed"
