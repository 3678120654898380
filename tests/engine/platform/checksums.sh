#!/usr/bin/env bash
# CRC-32 (three modes), CRC-16/ARC and base64 of vlplat against zlib,
# crcmod, rhash, crc32 (libarchive-zip-perl) and coreutils' base64.
set -euo pipefail
VLPLAT=${1:?usage: checksums.sh VLPLAT}
PY=/usr/bin/python3
for tool in "$PY" rhash crc32 base64 head; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
"$PY" -c 'import zlib, crcmod.predefined' 2>/dev/null || { echo "SKIP: python3-crcmod is not installed"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
check() {  # check WHAT GOT EXPECTED
  if [ "$2" != "$3" ]; then echo "FAIL $1: got '$2', expected '$3'"; fail=1; fi
}

# The check values of "123456789".
printf 123456789 >"$work/f"
got="$("$VLPLAT" crc32 0 "$work/f") $("$VLPLAT" crc32 1 "$work/f") $("$VLPLAT" crc32 2 "$work/f") $("$VLPLAT" crc16 "$work/f")"
check "check values" "$got" "10f85e79 cbf43926 340bc6d9 bb3d"

# Python's answers for one file: mode 1, mode 2, mode 0, CRC-16/ARC.
reference() {
  "$PY" - "$1" <<'PYEOF'
import sys, zlib, crcmod.predefined
d = open(sys.argv[1], 'rb').read()
m = 0xffffffff
crc16 = crcmod.predefined.mkCrcFun('crc-16')
print("%08x %08x %08x %04x" % (zlib.crc32(d), ~zlib.crc32(d) & m,
      ~zlib.crc32(d, ~0x4F3D810A & m) & m, crc16(d)))
PYEOF
}
ours() {
  echo "$("$VLPLAT" crc32 1 "$1") $("$VLPLAT" crc32 2 "$1") $("$VLPLAT" crc32 0 "$1") $("$VLPLAT" crc16 "$1")"
}

# Random buffers of 0 to 100 bytes.
for n in $(seq 0 100); do
  head -c "$n" /dev/urandom >"$work/s$n"
  check "crc of $n random bytes" "$(ours "$work/s$n")" "$(reference "$work/s$n")"
  if [ "$n" -gt 0 ]; then
    check "base64 of $n random bytes" "$("$VLPLAT" base64 enc "$work/s$n")" "$(base64 -w0 "$work/s$n")"
  fi
done

# RFC 4648 test vectors.
for v in f fo foo foob fooba foobar; do
  printf %s "$v" >"$work/v"
  check "base64 '$v'" "$("$VLPLAT" base64 enc "$work/v")" "$(base64 -w0 "$work/v")"
done
printf foobar >"$work/v"
check "base64 foobar" "$("$VLPLAT" base64 enc "$work/v")" "Zm9vYmFy"

# One 3,000,001-byte random file, also against the two command-line tools.
head -c 3000001 /dev/urandom >"$work/r"
check "crc of 3000001 bytes" "$(ours "$work/r")" "$(reference "$work/r")"
rh=$(rhash --crc32 --simple "$work/r" | awk '{print tolower($1)}')
check "rhash --crc32" "$("$VLPLAT" crc32 1 "$work/r")" "$rh"
check "crc32 tool" "$("$VLPLAT" crc32 1 "$work/r")" "$(crc32 "$work/r")"
check "crc32 tool on 123456789" "$("$VLPLAT" crc32 1 "$work/f")" "$(crc32 "$work/f")"
check "base64 of 3000001 bytes" "$("$VLPLAT" base64 enc "$work/r")" "$(base64 -w0 "$work/r")"

[ "$fail" -eq 0 ] && echo "checksums: all equal"
exit "$fail"
