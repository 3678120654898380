#!/usr/bin/env bash
# Checks the module images vpsc makes against binutils:
#  - readelf -rW lists exactly the image's R_386_32 offsets;
#  - the same object linked at 0x10000000 (objcopy -O binary, padded to the
#    image's length for .bss) equals the base-0 image relocated to that base;
#  - the VPSE image descrambles (plain = rol1(stored) ^ key ^ counter) to the
#    VPSU image's code.
#   check_relocs.sh VPSC SOURCE_DIR MODULE.c...
set -euo pipefail
vpsc=$1 top=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
libgcc=$(gcc -m32 -print-libgcc-file-name)
status=0
for src in "$@"; do
  name=$(basename "$src" .c)
  d=$work/$name
  mkdir -p "$d"
  "$vpsc" module "$src" -o "$d/plain.img" --elf "$d/m.elf" --object "$d/m.o"
  "$vpsc" module "$src" -o "$d/scrambled.img" --vpse
  readelf -rW "$d/m.elf" | awk '$3 == "R_386_32" { print $1 }' | while read -r h; do echo $((16#$h)); done | sort -n -u > "$d/readelf.txt"
  ld -m elf_i386 --emit-relocs --no-warn-rwx-segments -T "$top/tools/vpsc/module.ld" \
     -Ttext=0x10000000 -o "$d/rebased.elf" "$d/m.o" "$libgcc"
  objcopy -O binary "$d/rebased.elf" "$d/rebased.bin"
  python3 - "$d" "$top/engine/core/module_abi.h" <<'PY' || status=1
import re, struct, sys
d, abi = sys.argv[1], sys.argv[2]
img = open(d + "/plain.img", "rb").read()
magic, _, n = struct.unpack_from("<4sII", img, 0)
assert magic == b"VPSU", magic
code = bytearray(img[12:12 + n])
desc, r = struct.unpack_from("<II", img, 12 + n)
relocs = list(struct.unpack_from("<%dI" % r, img, 20 + n))
want = [int(x) for x in open(d + "/readelf.txt").read().split()]
ok = True
if sorted(relocs) != want:
    print("relocations differ: image %s, readelf %s" % (sorted(set(relocs) ^ set(want))[:10], len(want)))
    ok = False
base = 0x10000000
moved = bytearray(code)
for o in relocs:
    struct.pack_into("<I", moved, o, (struct.unpack_from("<I", moved, o)[0] + base) & 0xFFFFFFFF)
reb = open(d + "/rebased.bin", "rb").read()
reb = reb + b"\0" * (n - len(reb))
if bytes(moved) != reb:
    diff = next(i for i in range(n) if moved[i] != reb[i])
    print("the image relocated to %#x differs from the rebased link at offset %#x" % (base, diff))
    ok = False
# Independent descrambling with the key table of the shared header.
text = open(abi).read()
m = re.search(r"#define VL_MODULE_KEY_TABLE((?:\s*\\\n)?(?:\s*\"[^\"]*\"\s*\\?\n?)+)", text)
key = bytes(int(h, 16) for h in re.findall(r"\\x([0-9a-fA-F]{2})", m.group(1)))
scr = open(d + "/scrambled.img", "rb").read()
assert scr[:4] == b"VPSE" and struct.unpack_from("<I", scr, 8)[0] == n
plain, k, counter = bytearray(), 0, 0
for b in scr[12:12 + n]:
    counter = (counter + 1) & 0xFF
    plain.append((((b << 1) | (b >> 7)) & 0xFF) ^ key[k] ^ counter)
    k = (k + 1) % len(key)
if bytes(plain) != bytes(code) or scr[12 + n:] != img[12 + n:]:
    print("the VPSE image does not descramble to the VPSU image")
    ok = False
print("%s: %d bytes, %d relocations: %s" % (d.rsplit("/", 1)[1], n, r, "ok" if ok else "FAILED"))
sys.exit(0 if ok else 1)
PY
done
exit $status
