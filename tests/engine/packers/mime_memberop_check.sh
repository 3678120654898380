#!/usr/bin/env bash
# Removing and replacing parts of mails in place through the MIME unpacker
# (memberop: DeleteInMap, AddFile), checked with Python's email package,
# sharutils' uudecode and macutils' binhex and hexbin:
#  - removing the 2nd of 3 parts takes out exactly its range, and Python then
#    finds the other two parts, unchanged;
#  - a quoted-printable part replaced by 20 KB of 0xFF decodes (Python) to
#    the replacement, keeps its header, and the 3rd part is unchanged;
#  - uuencoded and BinHex parts and blocks replaced by binary data decode,
#    by uudecode and hexbin (which checks the CRCs), to the replacement.
#
#   mime_memberop_check.sh MEMBEROP
#
# Exits 77 (skipped) when an outside tool is missing.
set -u
if [ $# -ne 1 ]; then
  echo "usage: $0 MEMBEROP" >&2
  exit 2
fi
M=$(realpath "$1")
python=/usr/bin/python3

for tool in uudecode uuencode binhex hexbin cmp; do
  command -v "$tool" >/dev/null 2>&1 || { echo "SKIPPED: $tool is not installed"; exit 77; }
done
[ -x "$python" ] || { echo "SKIPPED: $python is not installed"; exit 77; }
[ -x "$M" ] || { echo "FAIL: $M is not built"; exit 1; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/mime_memberop.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1

failures=0
ok() { echo "ok   $*"; }
fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}

# The replacements: 20 KB of 0xFF, and binary data with runs of zeros and of
# 0x90 (the BinHex run marker).
"$python" - <<'EOF' || exit 1
import random
open("ff.bin", "wb").write(b"\xff" * 20 * 1024)
rnd = random.Random(77)
open("bin.bin", "wb").write(bytes(rnd.getrandbits(8) for _ in range(30000)) + b"\0" * 3000 + b"\x90" * 300 + b"\r\n.\n")
EOF

# Python's view of a mail: one line per leaf, "<index> <content type>
# <transfer encoding> <sha256 of the decoded payload>", after a line with the
# number of top-level parts.
cat > view.py <<'EOF'
import email, hashlib, sys
from email import policy
m = email.message_from_binary_file(open(sys.argv[1], "rb"), policy=policy.compat32)
parts = m.get_payload() if m.is_multipart() else [m]
print(len(parts))
for i, p in enumerate(parts):
    data = p.get_payload(decode=True) or b""
    print(i, p.get_content_type(), (p.get("Content-Transfer-Encoding") or "-").strip().lower(),
          hashlib.sha256(data).hexdigest())
EOF
view() { "$python" view.py "$1"; }
sha() { sha256sum < "$1" | cut -d' ' -f1; }

# A three-part mail whose middle part is given as transfer encoding and body.
three() { # OUT CTE MIDDLE-TYPE MIDDLE-NAME MIDDLE-BODY-FILE
  "$python" - "$@" <<'EOF'
import base64, sys
out, cte, ctype, name, body = sys.argv[1:6]
third = base64.encodebytes(b"the third part stays as it is\n" * 40).decode()
mid = open(body, "rb").read().decode("latin-1")
text = ("From: a@example.org\nTo: b@example.org\nSubject: three parts\nMIME-Version: 1.0\n"
        "Content-Type: multipart/mixed; boundary=\"=_sep\"\n\npreamble\n"
        "--=_sep\nContent-Type: text/plain\n\nthe first part\n"
        "--=_sep\nContent-Type: %s; name=\"%s\"\nContent-Disposition: attachment; filename=\"%s\"\n"
        "Content-Transfer-Encoding: %s\n\n%s\n"
        "--=_sep\nContent-Type: application/octet-stream; name=\"c.bin\"\n"
        "Content-Transfer-Encoding: base64\n\n%s"
        "--=_sep--\n") % (ctype, name, name, cte, mid.rstrip("\n"), third)
open(out, "wb").write(text.encode("latin-1"))
EOF
}

# Field F of memberop's line for member NAME.
field() { # MAIL NAME F
  "$M" list "$1" | awk -v n="$2" -v f="$3" '$1 == "member" && $NF == n { print $f; exit }'
}

# --- 1. Removing the 2nd of 3 parts -----------------------------------------
"$python" -c 'import base64,sys; sys.stdout.write(base64.encodebytes(bytes(range(256)) * 40).decode())' > mid.b64
three d.eml base64 application/octet-stream mid.bin mid.b64
cp d.eml d.orig
start=$(field d.eml mid.bin 4)
end=$(field d.eml mid.bin 5)
before=$(stat -c %s d.eml)
if [ -z "$start" ] || [ -z "$end" ]; then
  fail "delete: memberop does not list mid.bin"
  "$M" list d.eml
else
  out=$("$M" delete d.eml mid.bin)
  after=$(stat -c %s d.eml)
  if [ "$out" = ok ] && [ $((before - after)) -eq $((end - start)) ] && [ $((end - start)) -gt 0 ]; then
    ok "delete: the file is shorter by exactly the part's range ($start..$end, $((end - start)) bytes)"
  else
    fail "delete: answered \"$out\", size $before -> $after, range $start..$end"
  fi
  if { head -c "$start" d.orig; tail -c +"$((end + 1))" d.orig; } | cmp -s - d.eml; then
    ok "delete: the bytes outside the range are untouched"
  else
    fail "delete: the mail is not the old one without the range"
  fi
  v_old=$(view d.orig)
  v_new=$(view d.eml)
  want=$(printf '%s\n' "$v_old" | awk 'NR == 1 { print 2; next } $1 == 0 { print; next } $1 == 2 { $1 = 1; print }')
  if [ "$v_new" = "$want" ]; then
    ok "delete: Python lists 2 parts, the 1st and the old 3rd, unchanged"
  else
    fail "delete: Python's view is"; printf '%s\n' "$v_new"; echo "expected"; printf '%s\n' "$want"
  fi
  if [ -z "$(field d.eml mid.bin 2)" ] && [ "$(field d.eml c.bin 10)" = "$(printf '%s\n' "$v_old" | awk '$1 == 2 { print $4 }')" ]; then
    ok "delete: our listing has no mid.bin and the same c.bin"
  else
    fail "delete: our listing after the removal:"; "$M" list d.eml
  fi
fi
# A name that is not there changes nothing.
cp d.eml d.again
"$M" delete d.eml nothere.bin > /dev/null
if cmp -s d.eml d.again; then ok "delete: an absent name leaves the mail as it was"; else fail "delete: an absent name changed the mail"; fi

# --- 2. A quoted-printable replacement ---------------------------------------
printf 'plain text =E9t=E9 with a soft=\nbreak and a long line\n' > mid.qp
three q.eml quoted-printable application/octet-stream q.bin mid.qp
v_old=$(view q.eml)
out=$("$M" replace q.eml q.bin ff.bin)
v_new=$(view q.eml)
want=$(printf '%s\n' "$v_old" | awk -v s="$(sha ff.bin)" '$1 == 1 { $4 = s } { print }')
if [ "$out" = ok ] && [ "$v_new" = "$want" ]; then
  ok "qp: Python decodes the replacement to the 20 KB of 0xFF; parts 1 and 3 unchanged"
else
  fail "qp: answered \"$out\"; Python's view is"; printf '%s\n' "$v_new"; echo "expected"; printf '%s\n' "$want"
fi
if grep -q '^Content-Transfer-Encoding: quoted-printable$' q.eml && grep -q 'filename="q.bin"' q.eml &&
  [ "$(grep -c '=FF=FF' q.eml)" -gt 200 ] && awk 'length($0) > 77 { bad = 1 } END { exit bad }' q.eml; then
  ok "qp: the part keeps its header; lines of at most 76 characters (77 with the CR)"
elif grep -q '=FF=FF' q.eml; then
  fail "qp: header or line lengths wrong"
else
  fail "qp: the replacement is not quoted-printable"
fi
if [ "$(field q.eml q.bin 10)" = "$(sha ff.bin)" ]; then
  ok "qp: our listing gives the replacement back"
else
  fail "qp: our listing after the replacement:"; "$M" list q.eml
fi

# --- 3. uuencode: a part and a block of a plain body --------------------------
printf 'the old uuencoded file\n' > old.bin
uuencode old.bin u.bin > mid.uu
three u.eml x-uuencode application/octet-stream u.bin mid.uu
out=$("$M" replace u.eml u.bin bin.bin)
rm -f u.out
if [ "$out" = ok ] && uudecode -o u.out u.eml && cmp -s u.out bin.bin; then
  ok "uu part: uudecode gives the replacement"
else
  fail "uu part: answered \"$out\"; uudecode does not give the replacement"
fi
if [ "$(view u.eml | awk '$1 == 1 { print $4 }')" = "$(sha bin.bin)" ] &&
  [ "$(view u.eml | awk '$1 == 2 { print $4 }')" = "$(view d.orig | awk '$1 == 2 { print $4 }')" ]; then
  ok "uu part: Python decodes the replacement; the 3rd part unchanged"
else
  fail "uu part: Python's view is"; view u.eml
fi
{ printf 'From: a@example.org\nSubject: a uuencoded file\n\nsee below\n\n'; uuencode old.bin block.bin; printf 'regards\n'; } > ub.eml
out=$("$M" replace ub.eml block.bin bin.bin)
rm -f ub.out
if [ "$out" = ok ] && uudecode -o ub.out ub.eml && cmp -s ub.out bin.bin && grep -q '^regards$' ub.eml; then
  ok "uu block: uudecode gives the replacement; the text after it stays"
else
  fail "uu block: answered \"$out\"; uudecode does not give the replacement"
fi

# --- 4. BinHex: a block of a plain body made by macutils' binhex --------------
mkdir hqx && printf 'an old mac file\n' > hqx/mac.bin
(cd hqx && binhex -d mac.bin > ../mac.hqx)
{ printf 'From: a@example.org\nSubject: a BinHex file\n\nsee below\n\n'; cat mac.hqx; printf 'regards\n'; } > h.eml
name=$("$M" list h.eml | awk '$1 == "member" { print $NF; exit }')
out=$("$M" replace h.eml "$name" bin.bin)
mkdir hx && cp h.eml hx/
if [ "$out" = ok ] && (cd hx && hexbin -d h.eml > /dev/null 2>&1) && cmp -s "hx/$name.data" bin.bin &&
  grep -q '^regards$' h.eml; then
  ok "BinHex block ($name): hexbin -d checks the CRCs and gives the replacement"
else
  fail "BinHex block: answered \"$out\" for \"$name\"; hexbin does not give the replacement"
  ls hx
fi
if [ "$(field h.eml "$name" 10)" = "$(sha bin.bin)" ]; then
  ok "BinHex block: our listing gives the replacement back"
else
  fail "BinHex block: our listing after the replacement:"; "$M" list h.eml
fi

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all member operation checks passed"
