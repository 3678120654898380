#!/usr/bin/env python3
"""Writes the sample objects that the test databases detect (and a clean
one) into DIR, and DIR/expected.txt: "<file> <virus name or ->" as the
full-v1 database must report them. The EICAR test file is composed here and
never kept in the source tree.

  make_samples.py DIR
"""
import os
import sys

EICAR = ("X5O!P%@AP[4\\PZX54(P^)7CC)7}$" + "EICAR-STANDARD-ANTIVIRUS-" + "TEST-FILE!$H+H*").encode()
OLE2 = bytes([0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1])
MARKER = "".join(chr(ord(c) - 1) for c in "WMuftu.Nbdsp.Nbslfs.9g5b").encode()  # the test module's


def filler(n, seed=1):
    """Printable filler that holds none of the test patterns."""
    out, x = bytearray(), seed
    for _ in range(n):
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out.append(ord("a") + (x >> 16) % 26)
    return bytes(out)


def samples():
    s = {}
    s["eicar.com"] = (EICAR, "EICAR-Test-File")
    s["exact.bin"] = (filler(100) + b"VLTEST-SET2-SIG!" + filler(50, 2), "VlTest.Exact.A")
    s["wild.bin"] = (filler(40) + b"VLS1" + b"\x00\xff" + b"WILD" + filler(40, 3), "VlTest.Wild.A")
    s["bytes-a.bin"] = (filler(10) + bytes([0, 0xFF, 0xA2, 0, 0xFF, 0xA2, 0x77, 1]) + filler(10, 4), "VlTest.Bytes.A")
    s["bytes-b.bin"] = (filler(10) + bytes([0xA2, 0xFF, 0, 0x56, 0x4C, 0x32, 0xA2, 0xDD, 0]) + filler(10, 5),
                        "VlTest.Bytes.B")
    s["exe-b.exe"] = (b"MZ\x90\x00VLEXE" + filler(200, 6), "VlTest.Exe.B")
    s["v2only.bin"] = (filler(30) + b"VLTEST-V2-ONLY!!" + filler(30, 7), "VlTest.V2.Only")
    s["clean.txt"] = (filler(4000, 8), "-")
    # Pass A: a COM program whose first jump (E9 10 00) leads to 0x13.
    com = bytearray(b"\xe9\x10\x00" + filler(0x10, 9) + b"VLPOLYA!" + filler(64, 10))
    s["poly-a.com"] = (bytes(com), "VlTest.Poly.Entry")
    s["poly-err.com"] = (b"\xe9\x10\x00" + filler(0x10, 11) + b"VLPOLYE!" + filler(64, 12), "!42101")
    s["poly-b.bin"] = (filler(300, 13) + b"VLPOLYB!" + filler(100, 14), "VlTest.Poly.Head")
    s["macro.doc"] = (OLE2 + filler(600, 15) + MARKER + filler(100, 16), "VlTest.Macro.Ole")
    s["macro.txt"] = (filler(5000, 17) + MARKER + filler(10, 18), "VlTest.Macro.Text")
    return s


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    os.makedirs(argv[1], exist_ok=True)
    with open(os.path.join(argv[1], "expected.txt"), "w") as exp:
        for name, (data, virus) in sorted(samples().items()):
            with open(os.path.join(argv[1], name), "wb") as f:
                f.write(data)
            exp.write("%s %s\n" % (name, virus))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
