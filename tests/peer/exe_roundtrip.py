#!/usr/bin/env python3
"""Round trip of the packed-program unpacker over tests/fixtures/mkexe.py.

    exe_roundtrip.py UNPACK_DUMP [DIR]

Packs one program per kind and variant with mkexe.py (into DIR, or a
temporary folder), unpacks each through unpack_dump and compares the load
module, the relocation set and the start registers with the original's (the
rebuilt header itself differs by design). Rows that are only recognised must
list "[Exec]" with size 0 and answer 42054. Exit 0 when all agree.
"""

import json
import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fixtures"))
import mkexe  # noqa: E402


def unpack(tool, path, out):
    for name in os.listdir(out):
        os.remove(os.path.join(out, name))
    text = subprocess.run([tool, "--out", out, path], capture_output=True, text=True, check=False).stdout
    members = [line.split() for line in text.splitlines() if line.startswith("member ")]
    if len(members) != 1:
        return None, None, None, text
    _, _, code, size, _, name = members[0]
    data = None
    if os.path.exists(os.path.join(out, "1.bin")):
        with open(os.path.join(out, "1.bin"), "rb") as f:
            data = f.read()
    return int(code), int(size), data, name


def parse_mz(data):
    if data[:2] != b"MZ" or len(data) < 28:
        return None
    cblp, cp, crlc, cparhdr = struct.unpack_from("<HHHH", data, 2)
    ss, sp = struct.unpack_from("<HH", data, 0x0E)
    ip, cs, lfarlc = struct.unpack_from("<HHH", data, 0x14)
    image = (cp - 1) * 512 + (cblp or 512)
    if image != len(data):
        return None
    relocs = sorted([list(struct.unpack_from("<HH", data, lfarlc + 4 * i)) for i in range(crlc)])
    return {"load": data[cparhdr * 16:image], "relocs": relocs, "regs": {"ss": ss, "sp": sp, "cs": cs, "ip": ip}}


def main(argv):
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    tool = argv[1]
    work = argv[2] if len(argv) > 2 else tempfile.mkdtemp(prefix="exe_roundtrip.")
    os.makedirs(work, exist_ok=True)
    out = os.path.join(work, "out")
    os.makedirs(out, exist_ok=True)
    failures = 0
    covered = []
    for name, (packed, expect) in sorted(mkexe.all_cases(b"").items()):
        path = os.path.join(work, name + ".bin")
        with open(path, "wb") as f:
            f.write(packed)
        code, size, data, member = unpack(tool, path, out)
        ok = member == "[Exec]"
        if expect.get("fail"):
            ok = ok and code == 42054 and size == expect["size"]
            what = "size %s, %s" % (size, code)
        elif expect["bare"]:
            ok = ok and code == 0 and data == bytes.fromhex(expect["load"])
            what = "%d bytes" % (len(data) if data else 0)
        else:
            got = parse_mz(data) if code == 0 and data else None
            ok = ok and got is not None and got["load"] == bytes.fromhex(expect["load"])
            ok = ok and got["relocs"] == sorted(expect["relocs"]) and got["regs"] == expect["regs"]
            what = "%d bytes, %d relocations" % (len(got["load"]), len(got["relocs"])) if got else "no MZ"
        print("%-22s %s  %s" % (name, "ok  " if ok else "FAIL", what))
        if not ok:
            failures += 1
        covered.append(name)
    kinds = sorted({n.split("-row")[0] for n in covered})
    print("covered: " + ", ".join(kinds))
    print("rows 17 and 22: size 0 and 42054" if failures == 0 else "%d case(s) failed" % failures)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
