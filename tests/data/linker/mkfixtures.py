#!/usr/bin/python3
"""Builds the carried-code fixtures of the linker, macro and polymorphic
tests with the system's own tools (gcc, ld, objcopy, readelf, nm, nasm,
objdump) and python3-pefile, independently of the database compiler.

Usage: mkfixtures.py <source dir> <engine/core dir> <out dir> [<testdata dir>]

Modules: gcc -m32 -ffreestanding ... -c, ld -T module.ld --emit-relocs; the
code image is objcopy -O binary padded to the end of .bss, the relocations
are readelf's R_386_32 entries (R_386_PC32/PLT32 need none; any other type
fails), the descriptor offset comes from nm. VPSE images are scrambled as
ror1(byte ^ key ^ counter ^ second), counter raised before each byte.

Routines: nasm -f elf32 (never -f bin, which would resolve absolute
addresses silently); readelf must show no relocation, objdump -d must
disassemble it, and .text is taken as flat bytes.

Outputs (all in <out dir>):
  m_*.bin     module tables (section 2): u32 count, 72-byte entries, images
  plain_lo.bin / plain_hi.bin  the "*plain" code linked at 0 and 0x10000000
  plain.vpsu  the "*plain" module image
  p_*.bin     routine tables (section 1)
  mz_entries.txt  "<file> <e_cparhdr> <e_cs> <e_ip>" as pefile reads them
  mz_*.bin    synthetic MZ headers for the entry-point rule
"""
import os
import re
import struct
import subprocess
import sys
import tempfile

SRC, CORE, OUT = sys.argv[1], sys.argv[2], sys.argv[3]
TESTDATA = sys.argv[4] if len(sys.argv) > 4 else ""
TMP = tempfile.mkdtemp(prefix="vlfix.")


def run(*argv, capture=False):
    r = subprocess.run(argv, check=True, stdout=subprocess.PIPE if capture else None, text=True)
    return r.stdout if capture else None


def out(name, data):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)


# --- modules ---------------------------------------------------------------------

CFLAGS = ["-m32", "-ffreestanding", "-fno-pic", "-fno-pie", "-fno-stack-protector",
          "-fno-asynchronous-unwind-tables", "-fcf-protection=none", "-nostdlib",
          "-fno-builtin", "-O2", "-Wall", "-Wextra", "-I", CORE]


def sections(elf):
    """Allocated sections: name -> (address, size, type)."""
    res = {}
    for line in run("readelf", "-SW", elf, capture=True).splitlines():
        m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+(\S+)\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)\s+\S+\s+(\S*)", line)
        if m and "A" in m.group(5):
            res[m.group(1)] = (int(m.group(3), 16), int(m.group(4), 16), m.group(2))
    return res


def symbol(elf, name):
    for line in run("nm", elf, capture=True).splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] == name:
            return int(parts[0], 16)
    raise SystemExit("%s: no symbol %s" % (elf, name))


def relocations(elf):
    relocs = set()
    target = None
    for line in run("readelf", "-rW", elf, capture=True).splitlines():
        m = re.match(r"Relocation section '\.rel(\.\S+)'", line)
        if m:
            target = m.group(1)
            continue
        m = re.match(r"([0-9a-f]{8})\s+[0-9a-f]{8}\s+(R_386_\S+)", line)
        if not m or target is None:
            continue
        if not (target.startswith(".text") or target.startswith(".rodata") or target.startswith(".data")):
            continue
        kind = m.group(2)
        if kind == "R_386_32":
            relocs.add(int(m.group(1), 16))
        elif kind not in ("R_386_PC32", "R_386_PLT32", "R_386_NONE"):
            raise SystemExit("%s: relocation %s cannot be loaded" % (elf, kind))
    return sorted(relocs)


def flat(elf, base):
    """objcopy's flat image, padded to the end of .bss."""
    binf = elf + ".bin"
    run("objcopy", "-O", "binary", elf, binf)
    data = open(binf, "rb").read()
    end = max(a + s for a, s, _ in sections(elf).values()) - base
    if len(data) > end:
        raise SystemExit("%s: image longer than its sections" % elf)
    return data + b"\0" * (end - len(data))


def build_module(name, defines=()):
    src = os.path.join(SRC, name + ".c")
    tag = name + "".join("_" + d for d in defines)
    obj = os.path.join(TMP, tag + ".o")
    elf = os.path.join(TMP, tag + ".elf")
    run("gcc", *CFLAGS, *["-D" + d for d in defines], "-c", src, "-o", obj)
    run("ld", "-m", "elf_i386", "-T", os.path.join(SRC, "module.ld"), "--emit-relocs",
        "--no-warn-rwx-segments", "-o", elf, obj)
    code = flat(elf, 0)
    return {"obj": obj, "elf": elf, "code": code, "relocs": relocations(elf),
            "desc": symbol(elf, "vl_module_descriptor"), "nm": elf}


def key_table():
    """The project's key table, read from the ABI header's define."""
    text = open(os.path.join(CORE, "module_abi.h")).read()
    start = text.index("#define VL_MODULE_KEY_TABLE")
    end = text.index("\n\n", start)
    m = text[start:end]
    key = bytes(int(h, 16) for h in re.findall(r"\\x([0-9a-fA-F]{2})", m))
    if not key or 0 in key:
        raise SystemExit("module_abi.h: no usable key table")
    return key


KEY = key_table()


def scramble(code, counter=0, second=0):
    res = bytearray()
    for i, b in enumerate(code):
        counter = (counter + 1) & 0xFF
        v = b ^ KEY[i % len(KEY)] ^ counter ^ (second & 0xFF)
        res.append(((v >> 1) | (v << 7)) & 0xFF)
    return bytes(res)


def image(mod, scrambled=False, magic=None, code=None, relocs=None, desc=None, n=None):
    code = mod["code"] if code is None else code
    relocs = mod["relocs"] if relocs is None else relocs
    desc = mod["desc"] if desc is None else desc
    if magic is None:
        magic = b"VPSE" if scrambled else b"VPSU"
    body = scramble(code) if scrambled else code
    n = len(code) if n is None else n
    return (magic + struct.pack("<II", 0, n) + body + struct.pack("<II", desc, len(relocs)) +
            b"".join(struct.pack("<I", r) for r in relocs))


def table(entries):
    """Module table: u32 count, entries {offset, second, name[64]}, images."""
    head = 4 + 72 * len(entries)
    blob = b""
    rows = b""
    for name, img in entries:
        while (head + len(blob)) % 4:
            blob += b"\0"
        rows += struct.pack("<II", head + len(blob), 0) + name.encode().ljust(64, b"\0")
        blob += img
    return struct.pack("<I", len(entries)) + rows + blob


def patch32(code, offset, value):
    code = bytearray(code)
    code[offset:offset + 4] = struct.pack("<I", value)
    return bytes(code)


def build_modules():
    engine = build_module("engine_mod")
    helper = build_module("helper_mod")
    plain = build_module("plain_mod")
    eng_img, help_img = image(engine), image(helper)
    out("m_good.bin", table([("engine", eng_img), ("helper", help_img), ("plain", image(plain))]))
    out("m_scrambled.bin", table([("ENGINE", image(engine, scrambled=True)), ("helper", help_img)]))
    out("m_no_engine.bin", table([("helper", help_img)]))

    code, n, d = engine["code"], len(engine["code"]), engine["desc"]
    bad = {
        # a relocation whose word would end 1 byte past the image
        "reloc_end": image(engine, relocs=engine["relocs"] + [n - 3]),
        # the name word points at the image's last byte, which is not a NUL
        "name_open": image(engine, code=patch32(code + b"X", d, n)),
        # the export table lies outside the image
        "outside": image(engine, code=patch32(code, d + 32, n + 64)),
        # the descriptor does not carry the name it is asked for
        "misnamed": image(engine, code=code.replace(b"*engine\0", b"*engina\0", 1)),
        # an import chain that loops: the runtime group's next is itself
        "loop": image(engine, code=patch32(code, symbol(engine["elf"], "rt_group") + 4,
                                           symbol(engine["elf"], "rt_group"))),
        "magic": image(engine, magic=b"VPSX"),
        # N near 2^32
        "huge": image(engine, n=0xFFFFFFF0),
        "missing_symbol": image(build_module("engine_mod", ["OMIT_EXPORT"])),
        "self_import": image(build_module("engine_mod", ["SELF_IMPORT"])),
    }
    if b"*engine\0" not in code:
        raise SystemExit("engine_mod: name not found")
    for tag, img in bad.items():
        out("m_bad_%s.bin" % tag, table([("engine", img), ("helper", help_img)]))

    # The same object linked at 0x10000000: relocating the base-0 image with
    # that base must give these bytes.
    hi = os.path.join(TMP, "plain_hi.elf")
    run("ld", "-m", "elf_i386", "-T", os.path.join(SRC, "module.ld"), "-Ttext=0x10000000",
        "--no-warn-rwx-segments", "-o", hi, plain["obj"])
    if sections(hi)[".text"][0] != 0x10000000:
        raise SystemExit("plain_hi: .text not at 0x10000000")
    hi_code = flat(hi, 0x10000000)
    lo = bytearray(plain["code"])
    for r in plain["relocs"]:
        lo[r:r + 4] = struct.pack("<I", (struct.unpack_from("<I", lo, r)[0] + 0x10000000) & 0xFFFFFFFF)
    if bytes(lo) != hi_code:
        raise SystemExit("plain: the relocation list does not move the image to 0x10000000")
    out("plain_lo.bin", plain["code"])
    out("plain_hi.bin", hi_code)
    out("plain.vpsu", image(plain))


# --- routines ----------------------------------------------------------------------


def assemble(name, defines):
    src = os.path.join(SRC, name + ".asm")
    obj = os.path.join(TMP, name + "".join("_%s%d" % kv for kv in sorted(defines.items())) + ".o")
    run("nasm", "-f", "elf32", *["-D%s=%d" % kv for kv in defines.items()], "-o", obj, src)
    rel = run("readelf", "-rW", obj, capture=True)
    if "There are no relocations" not in rel:
        raise SystemExit("%s: the routine has relocations:\n%s" % (name, rel))
    dis = run("objdump", "-d", "-M", "i386", obj, capture=True)
    if "Disassembly of section .text:" not in dis or not re.search(r"^\s+0:\s", dis, re.M):
        raise SystemExit("%s: objdump shows no code" % name)
    binf = obj + ".bin"
    run("objcopy", "-O", "binary", "-j", ".text", obj, binf)
    return open(binf, "rb").read()


def name_list(entries, terminate=True):
    res = b"\xff\xff"
    for t, s, nm in entries:
        res += bytes([t, s]) + nm.encode() + b"\0" + b"\0\0\0"
    return res + (b"\xff\xff\xff\xff" if terminate else b"")


def routine(asm, names=(), marker=b"", extra=b"", answer=None, data=True, raw_part0=None):
    """(part0, part1, code): part 0 keeps 32 bytes for the parameter block
    and then the name list; part 1 holds the marker, extra bytes and 32
    bytes of scratch."""
    if not data:
        part0, part1 = b"", b""
        defines = {}
    else:
        part0 = raw_part0 if raw_part0 is not None else b"\0" * 32 + name_list(names)
        part1 = marker + extra + b"\0" * 32
        defines = {"NAME0": 34, "DATA": len(part0), "SCR": len(part0) + len(marker) + len(extra)}
    if answer is not None:
        defines["ANSWER"] = answer
    return [part0, part1, assemble(asm, defines)]


def section1(table_a, table_b, count_a=None, count_b=None, patch=None, pad=0):
    na = len(table_a) if count_a is None else count_a
    nb = len(table_b) if count_b is None else count_b
    head_len = 368 + 24 * max(len(table_b), nb) + pad
    blob = b""
    entries = []
    for r in table_a + table_b:
        ent = []
        for part in r:
            ent.append((head_len + len(blob) if part else 0, len(part)))
            blob += part
        entries.append(ent)
    sec = bytearray(head_len) + blob
    struct.pack_into("<II", sec, 0, na, nb)
    for i, ent in enumerate(entries):
        base = 8 + 24 * i if i < len(table_a) else 368 + 24 * (i - len(table_a))
        for j, (o, l) in enumerate(ent):
            struct.pack_into("<II", sec, base + 8 * j, o, l)
    if patch:
        patch(sec)
    return bytes(sec)


LONG = ("VlLink.Poly.Long." + "N" * 40)[:40]


def build_routines():
    a1 = routine("poly_a1", names=[(2, 7, "VlLink.Poly.Quiet")])
    a2 = routine("poly_a2", names=[(2, 0, "VlLink.Poly.Entry"), (2, 1, LONG)], marker=b"VLLNKPA2", extra=b"A2WR")
    b1 = routine("poly_b1", names=[(2, 2, "VlLink.Poly.Head")], marker=b"VLLNKPB1")
    a_err = routine("poly_answer", answer=0xFFFFFFFF)
    b_err = routine("poly_answer", answer=0xFFFFFFFF)
    a_out = routine("poly_answer", answer=0x1000)
    echo_a = routine("poly_echo_a", data=False)
    echo_b = routine("poly_echo_b", data=False)
    out("p_main.bin", section1([a1, a2], [b1]))
    out("p_echo.bin", section1([echo_a], [echo_b]))
    out("p_err.bin", section1([a_err], [b_err]))
    out("p_err_then_b1.bin", section1([a_err, a2], [b1]))
    out("p_outside.bin", section1([a_out], [a_out]))
    # Name lists: a 40-character name, a list without its end word, a name
    # without its NUL (the list ends there), a run past the first 80 bytes.
    open_list = b"\0" * 32 + name_list([(3, 1, "VlLink.Poly.Open")], terminate=False)
    no_nul = b"\0" * 32 + b"\xff\xff" + bytes([3, 2]) + b"VlLink.Poly.NoNul"
    late = b"\0" * 80 + name_list([(3, 3, "VlLink.Poly.Late")])
    names = [routine("poly_a1", raw_part0=open_list), routine("poly_a1", raw_part0=no_nul),
             routine("poly_a1", raw_part0=late)]
    out("p_names.bin", section1([a2] + names, [b1]))
    # Refused sections.
    out("p_bad_na16.bin", section1([a1], [], count_a=16))
    out("p_bad_nb256.bin", section1([a1], [], count_b=256, pad=24 * 256))
    out("p_bad_past_end.bin",
        section1([a1], [], patch=lambda s: struct.pack_into("<I", s, 8 + 16, len(s) - 2)))
    out("p_bad_big_data.bin", section1([routine("poly_a1", raw_part0=b"\0" * 65536)], []))
    out("p_bad_offset_wrap.bin",
        section1([a1], [], patch=lambda s: struct.pack_into("<II", s, 8, 0xFFFFFFF0, 0x20)))
    # Accepted, but the routine without code is never called.
    empty_code = [a1[0], a1[1], b""]
    out("p_empty_code.bin", section1([empty_code, a2], []))


# --- DOS entry points ------------------------------------------------------------


def build_mz():
    import pefile
    files = []
    # Synthetic headers: (cparhdr, cs, ip), including sums of 0x8000 or more.
    for i, (hdr, cs, ip) in enumerate([(2, 0, 0x10), (0x20, 0x10, 0x100), (0x10, 0x7FF0, 0x20),
                                       (0x10, 0xFFEF, 0x400), (0x20, 0xFFC0, 0x1000),
                                       (0xFFFF, 0x0001, 0x33), (4, 0xFFFF, 0)]):
        hdr_bytes = bytearray(64)
        struct.pack_into("<2sHHHHHHHHHH", hdr_bytes, 0, b"MZ", 0x1F, 3, 0, hdr, 0, 0xFFFF, 0, 0xB8, 0, ip)
        struct.pack_into("<H", hdr_bytes, 22, cs)
        name = "mz_synth%d.bin" % i
        out(name, bytes(hdr_bytes) + b"\x90" * 200)
        files.append(os.path.join(OUT, name))
    if TESTDATA and os.path.isdir(TESTDATA):
        for root, _, names in os.walk(TESTDATA):
            for n in sorted(names):
                p = os.path.join(root, n)
                with open(p, "rb") as f:
                    head = f.read(64)
                if len(head) >= 28 and head[:2] in (b"MZ", b"ZM"):
                    files.append(p)
    lines = []
    for p in files:
        with open(p, "rb") as f:
            head = f.read(64).ljust(64, b"\0")
        dos = pefile.Structure(pefile.PE.__IMAGE_DOS_HEADER_format__)
        dos.__unpack__(head)
        lines.append("%s %d %d %d %d %d\n" % (p, dos.e_cparhdr, dos.e_cs, dos.e_ip, dos.e_cblp, dos.e_cp))
    with open(os.path.join(OUT, "mz_entries.txt"), "w") as f:
        f.writelines(lines)


os.makedirs(OUT, exist_ok=True)
build_modules()
build_routines()
build_mz()
open(os.path.join(OUT, "stamp"), "w").write("ok\n")
