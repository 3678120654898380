#!/usr/bin/env bash
# End to end over the file and member exports (vlprobe delete, repair,
# exists, stats, move) with the real engine and the sample database, each
# run with a database folder and a temporary folder of its own inside an
# IPC namespace of its own: a member removed from a ZIP archive and from a
# ZIP archive inside a mail inside a ZIP archive turns vl_velto -scan from
# a rejection to "clean", a repaired macro member goes back, a failed
# repair leaves the container byte for byte as it was, and nothing is left
# in the engine's temporary folder.
#
#   memberops_e2e.sh VL_VELTO LIBDIR DB VLPROBE SRC
vl_velto=$1 libdir=$2 db=$3 probe=$4 src=$5
python=/usr/bin/python3

e2e_name=memberops_e2e e2e_tools="zip unzip 7z"
# shellcheck source=e2e_common.sh
source "$(dirname "$0")/e2e_common.sh"
[ -x "$probe" ] || fail "vlprobe is not built ($probe)"

failures=0
ok() { echo "ok   $*"; }
bad() { echo "FAIL $*"; failures=$((failures + 1)); }

mkdir -p "$scratch/tmp" && chmod 700 "$scratch/tmp"
cp -R "$(dirname "$db")" "$scratch/data"
# env: the engine's folders of this run.
env_run() {
  VELTO4DIR=$scratch/data VELTO4TMPDIR=$scratch/tmp LD_LIBRARY_PATH=$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} \
    timeout 120 "${ns[@]}" "$@"
}
probe() { env_run "$probe" --lib "$libdir/libveltoengine.so" "$@" 2>&1 | tail -n 1; }
scan() { (cd "$scratch" && env_run "$vl_velto" -scan "$1" 2>/dev/null | tail -n 1); }
left() { [ -d "$scratch/tmp/_velto4_" ] && ls -A "$scratch/tmp/_velto4_" | tr '\n' ' '; }
valid() {
  unzip -tq "$1" >/dev/null 2>&1 && zip -T "$1" >/dev/null 2>&1 && 7z t "$1" >/dev/null 2>&1 &&
    "$python" -c "import zipfile,sys; sys.exit(zipfile.ZipFile(sys.argv[1]).testzip() is not None)" "$1"
}

"$python" "$src/tests/tools/make_samples.py" samples >/dev/null || fail "make_samples.py failed"
printf 'a clean text member\n' > clean.txt
printf 'read me, it is harmless\n' > readme.txt

# One level.
zip -q -9 a.zip eicar.com clean.txt
before=$(scan "$files/a.zip")
rc=$(probe delete "$files/a.zip/eicar.com")
after=$(scan "$files/a.zip")
valid a.zip && [ "$rc" = rc=0 ] && [ "$(unzip -Z1 a.zip)" = clean.txt ] && [ "$after" = "0 OK - Message is clean" ] &&
  ok "delete a.zip/eicar.com: $before -> $after" || bad "delete a.zip/eicar.com: $rc, $after"

# Three levels: outer.zip = {readme.txt, mail.eml}, the mail's attachment
# inner.zip = {eicar.com, clean.txt}.
zip -q -9 inner.zip eicar.com clean.txt
"$python" - <<'PY'
import email.message
m = email.message.EmailMessage()
m['From'] = 'a@example.org'
m['Subject'] = 'nested'
m.set_content('see the attachment\n')
m.add_attachment(open('inner.zip', 'rb').read(), maintype='application', subtype='zip', filename='inner.zip')
open('mail.eml', 'wb').write(bytes(m))
PY
zip -q -9 outer.zip readme.txt mail.eml
before=$(scan "$files/outer.zip")
rc=$(probe delete "$files/outer.zip/mail.eml/inner.zip/eicar.com")
after=$(scan "$files/outer.zip")
check=$("$python" - <<'PY'
import email, email.policy, io, zipfile
z = zipfile.ZipFile('outer.zip')
assert z.testzip() is None and sorted(z.namelist()) == ['mail.eml', 'readme.txt'], z.namelist()
assert z.read('readme.txt') == open('readme.txt', 'rb').read()
m = email.message_from_bytes(z.read('mail.eml'), policy=email.policy.default)
parts = list(m.iter_parts())
assert not m.defects and all(not p.defects for p in parts)
assert parts[0].get_content() == 'see the attachment\n'
i = zipfile.ZipFile(io.BytesIO(parts[1].get_payload(decode=True)))
assert i.testzip() is None and i.namelist() == ['clean.txt'], i.namelist()
assert i.read('clean.txt') == open('clean.txt', 'rb').read()
print('sound')
PY
)
valid outer.zip && [ "$rc" = rc=0 ] && [ "$check" = sound ] &&
  [ "$before" = "0 REJECT - Virus detected (EICAR-Test-File)" ] && [ "$after" = "0 OK - Message is clean" ] &&
  ok "delete outer.zip/mail.eml/inner.zip/eicar.com: $before -> $after" ||
  bad "nested delete: $rc, $check, $before -> $after"

# Repair: a macro member is repaired and goes back; a clean one is not,
# and its archive keeps every byte.
cp samples/macro.txt samples/macro.doc .
zip -q m.zip macro.txt clean.txt
rc=$(probe repair "$files/m.zip/macro.txt" VlTest.Macro.Text)
member=$(unzip -p m.zip macro.txt)
[ "$rc" = rc=42061 ] && valid m.zip && printf '%s' "$member" | grep -q 'VLtest-macro-removed' &&
  [ "$(unzip -p m.zip clean.txt)" = "$(cat clean.txt)" ] && ok "repair m.zip/macro.txt: 42061" ||
  bad "repair m.zip/macro.txt: $rc"
cp m.zip m.saved
rc=$(probe repair "$files/m.zip/clean.txt" VlTest.Macro.Text)
[ "$rc" = rc=42060 ] && cmp -s m.zip m.saved && ok "repair m.zip/clean.txt: 42060, unchanged" ||
  bad "repair clean.txt: $rc"
rc=$(probe repair "$files/macro.doc" VlTest.Macro.Ole)
[ "$rc" = rc=42061 ] && ok "repair macro.doc: 42061" || bad "repair macro.doc: $rc"

# Existence, statistics, moves.
mkdir d && : > empty && head -c 100 /dev/urandom > d/one && head -c 100 /dev/urandom > d/two
[ "$(probe exists "$files/d")" = rc=2 ] && [ "$(probe exists "$files/empty")" = rc=0 ] &&
  [ "$(probe exists "$files/none")" = rc=2 ] && ok "exists: folder 2, empty file 0, missing 2" || bad "exists"
out=$(env_run "$probe" --lib "$libdir/libveltoengine.so" --flags 0x1800000 stats "$files/d" 2>&1 | tail -n 2 | head -n 1)
[ "$out" = "objects=2 directories=1 bytes=200 tested=2 errors=0" ] && ok "stats d: $out" || bad "stats d: $out"
out=$(env_run "$probe" --lib "$libdir/libveltoengine.so" stats 2>&1 | tail -n 2 | head -n 1)
[ "$out" = "objects=0 directories=0 bytes=0 tested=0 errors=0" ] && ok "stats of a fresh handle: all 0" ||
  bad "fresh stats: $out"
cp clean.txt mv.txt
rc=$(probe move "$files/mv.txt" "$files/moved.txt")
[ "$rc" = rc=0 ] && [ -f moved.txt ] && [ ! -e mv.txt ] && ok "move a plain file" || bad "move: $rc"
zip -q mv.zip eicar.com clean.txt
out=$(env_run "$probe" --lib "$libdir/libveltoengine.so" move "$files/mv.zip/clean.txt" "$files/out.txt" --newname 2>&1)
cmp -s out.txt clean.txt && [ "$(unzip -Z1 mv.zip)" = eicar.com ] &&
  printf '%s\n' "$out" | grep -qx 'rc=0' && printf '%s\n' "$out" | grep -q '^newname=.*mv.zip\\x5cclean.txt$' &&
  ok "move a member out: $(printf '%s' "$out" | head -n 1)" || bad "move member: $out"

l=$(left)
[ -z "$l" ] && ok "nothing left in _velto4_" || bad "left in _velto4_: $l"
[ -z "$(ls -A "$files" | grep '^\.vlzip')" ] && ok "no working file left" || bad "working files left"
[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all member export checks passed"
