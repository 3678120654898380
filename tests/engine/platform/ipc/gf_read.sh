# CGenericFile against coreutils and Python: small files, a marker past
# 4 GiB in a sparse 5 GiB file, CRC-32 of a 20 MiB random file and of the
# public sample archives.
source "$(dirname "$0")/../helpers/check_lib.sh" "$1"
need python3; need truncate; need dd
py_crc() { python3 -c 'import sys, zlib; print("%08x" % (zlib.crc32(open(sys.argv[1], "rb").read()) & 0xffffffff))' "$1"; }
printf abc >"$work/s"
[ "$("$vlplat" gf-read "$work/s" 0 3)" = abc ] || fail "gf-read of a 3-byte file"
big=$work/big
if truncate -s 5G "$big" 2>/dev/null; then
  printf marker | dd of="$big" bs=1 seek=4831838208 conv=notrunc status=none
  [ "$("$vlplat" gf-read "$big" 4831838208 6)" = marker ] || fail "the marker past 4 GiB"
  rm -f "$big"
fi
head -c 20971520 /dev/urandom >"$work/r"
[ "$("$vlplat" gf-crc32 1 "$work/r")" = "$(py_crc "$work/r")" ] || fail "CRC-32 of 20 MiB"
"$vlplat" gf-read "$work/r" 0 20971520 | cmp - "$work/r" || fail "bytes of the 20 MiB file"
if command -v rhash >/dev/null; then
  [ "$("$vlplat" gf-crc32 1 "$work/r")" = "$(rhash --crc32 --simple "$work/r" | awk '{print tolower($1)}')" ] ||
    fail "CRC-32 against rhash"
fi
samples=${VELTO_TESTDATA_DIR:-$(dirname "$0")/../../../../../shared/testdata}
if [ -d "$samples" ]; then
  # One Python run sums every sample; vlplat then reads each one.
  python3 - "$samples" >"$work/sums" <<'PY'
import os, sys, zlib
for root, _, files in os.walk(sys.argv[1]):
    for name in files:
        path = os.path.join(root, name)
        if os.path.isfile(path) and not os.path.islink(path) and os.path.getsize(path) > 0:
            print("%08x %s" % (zlib.crc32(open(path, "rb").read()) & 0xffffffff, path))
PY
  [ -s "$work/sums" ] || fail "no samples summed"
  while read -r crc f; do
    [ "$("$vlplat" gf-crc32 1 "$f")" = "$crc" ] || fail "CRC-32 of $f"
    "$vlplat" gf-read "$f" 0 "$(stat -c %s "$f")" | cmp -s - "$f" || fail "bytes of $f"
  done <"$work/sums"
else
  echo "note: no sample archives at $samples"
fi
echo ok
