#!/usr/bin/env bash
# The engine's MIME codecs (through mimecodec) against outside tools: our
# base64, quoted-printable, uuencode and BinHex output decoded by coreutils'
# base64, Python's quopri, sharutils' uudecode and macutils' hexbin, and
# macutils' binhex output decoded by us. The data mixes random bytes with a
# long run of zeros and one of 0x90 (the BinHex run marker), so run-length
# coding and its escape are both exercised.
#
#   mime_codec_check.sh MIMECODEC
#
# Exits 77 (skipped) when one of the outside tools is missing.
set -u
if [ $# -ne 1 ]; then
  echo "usage: $0 MIMECODEC" >&2
  exit 2
fi
T=$(realpath "$1")
python=/usr/bin/python3

for tool in base64 uudecode binhex hexbin cmp; do
  command -v "$tool" >/dev/null 2>&1 || { echo "SKIPPED: $tool is not installed"; exit 77; }
done
[ -x "$python" ] || { echo "SKIPPED: $python is not installed"; exit 77; }
[ -x "$T" ] || { echo "FAIL: $T is not built"; exit 1; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/mime_codec.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1

# 300 KB of random bytes, 5000 zeros, 200 bytes of 0x90; the same bytes on
# every run.
"$python" - <<'EOF' || exit 1
import random
rnd = random.Random(20240512)
data = bytes(rnd.getrandbits(8) for _ in range(300 * 1024)) + b"\0" * 5000 + b"\x90" * 200
open("r.bin", "wb").write(data)
EOF

Q="$python -m quopri -d"
failures=0
step() { # DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then
    echo "ok   $what"
  else
    echo "FAIL $what"
    failures=$((failures + 1))
  fi
}

step "base64: ours decoded by base64 -d" \
  sh -c "\"$T\" encode base64 r.bin | base64 -d | cmp - r.bin"
step "quoted-printable: ours decoded by python3 -m quopri -d" \
  sh -c "\"$T\" encode qp r.bin | $Q | cmp - r.bin"
step "uuencode: ours decoded by uudecode" \
  sh -c "\"$T\" encode uu --name r.bin r.bin | uudecode -o /dev/stdout | cmp - r.bin"
step "BinHex: binhex -d decoded by ours" \
  sh -c "binhex -d r.bin > m.hqx && \"$T\" decode binhex m.hqx | cmp - r.bin"
step "BinHex: ours decoded by hexbin -d (CRCs checked)" \
  sh -c "\"$T\" encode binhex --name r.bin r.bin > o.hqx && rm -f r.bin.data && hexbin -d o.hqx && cmp r.bin.data r.bin"

# Our decoders over our own encoders and over the outside encoders.
step "base64: base64 decoded by ours" \
  sh -c "base64 r.bin > b.txt && \"$T\" decode base64 b.txt | cmp - r.bin"
# Python's quopri encodes as text (a CR LF of the data becomes LF), so its
# output does not give r.bin back; ours must read it as Python's decoder does.
step "quoted-printable: quopri decoded by ours as by quopri -d" \
  sh -c "$python -m quopri r.bin > q.txt && $Q q.txt > q.py && \"$T\" decode qp q.txt | cmp - q.py"
step "uuencode: uuencode decoded by ours" \
  sh -c "uuencode r.bin r.bin > u.txt && \"$T\" decode uu u.txt | cmp - r.bin"
for c in base64 qp uu binhex; do
  step "$c: ours decoded by ours" \
    sh -c "\"$T\" encode $c r.bin > self.$c && \"$T\" decode $c self.$c | cmp - r.bin"
  step "$c: ours with CR LF breaks decoded by ours" \
    sh -c "\"$T\" encode $c --crlf r.bin > crlf.$c && [ \$(tr -cd '\\r' < crlf.$c | wc -c) -gt 0 ] && \"$T\" decode $c crlf.$c | cmp - r.bin"
done
step "uuencode and BinHex: CR LF breaks read by uudecode and hexbin" \
  sh -c "\"$T\" encode uu --crlf r.bin | uudecode -o /dev/stdout | cmp - r.bin && \"$T\" encode binhex --crlf --name c.bin r.bin > c.hqx && hexbin -d c.hqx && cmp c.bin.data r.bin"
# A BinHex stream with a damaged data CRC is delivered but reported.
step "BinHex: a damaged stream is reported (exit 1)" \
  sh -c "sed '3s/^\\(.\\{10\\}\\)./\\1!/' o.hqx > bad.hqx && ! cmp -s bad.hqx o.hqx && { \"$T\" decode binhex bad.hqx > /dev/null 2>&1; [ \$? -eq 1 ]; }"
# Bad input: random bytes and cut streams decode without a crash (exit 0
# or 1); a BinHex stream cut inside its data fork is reported.
head -c 100000 r.bin > garbage.bin
head -c 20000 o.hqx > cut.hqx
step "random bytes and cut streams decode without a crash" \
  sh -c "for c in base64 qp uu binhex; do for f in garbage.bin cut.hqx self.\$c; do \"$T\" decode \$c \$f > /dev/null 2>&1; [ \$? -le 1 ] || exit 1; done; done"
step "BinHex: a stream cut inside the data fork is reported (exit 1)" \
  sh -c "\"$T\" decode binhex cut.hqx > /dev/null 2>&1; [ \$? -eq 1 ]"
# Empty input and usage errors.
: > empty.bin
step "empty input encodes and decodes to nothing" \
  sh -c "for c in base64 qp uu binhex; do \"$T\" encode \$c empty.bin > e.\$c && \"$T\" decode \$c e.\$c | cmp - empty.bin || exit 1; done"
step "usage errors exit 2" \
  sh -c "\"$T\" encode rot13 r.bin 2>/dev/null; [ \$? -eq 2 ] && { \"$T\" decode base64 missing.bin 2>/dev/null; [ \$? -eq 2 ]; }"

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all codec pipeline checks passed"
