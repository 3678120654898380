#!/usr/bin/env python3
"""Makes damaged variants of a valid "400.vps" for the negative tests of the
database reader, the pattern automaton, the code tests and the database
life cycle. Writes OUTDIR/<case>.vps and OUTDIR/expected.txt, one line per
file: "<file> <class>", the class that vpsread.py --classify gives it.

  vpsmut.py VALID.vps OUTDIR      (use a full-v1 build: it has every section)
"""
import gzip
import os
import struct
import sys
import zlib

HEADER = 652


def load(path):
    data = open(path, "rb").read()
    head = bytearray(data[:HEADER])
    body = zlib.decompress(data[HEADER:])
    secs = []
    for i in range(11):
        off, size = struct.unpack_from("<II", head, 396 + 8 * i)
        secs.append(bytearray(body[off - HEADER: off - HEADER + size]) if size else None)
    return head, secs


def build(head, secs, compress=zlib.compress):
    head = bytearray(head)
    body = bytearray()
    for i, s in enumerate(secs):
        if s is None:
            struct.pack_into("<II", head, 396 + 8 * i, 0, 0)
            continue
        struct.pack_into("<II", head, 396 + 8 * i, HEADER + len(body), len(s))
        body += s
    struct.pack_into("<I", head, 388, len(body))
    return bytes(head) + compress(bytes(body), 9)


def u32(b, o):
    return struct.unpack_from("<I", b, o)[0]


def p32(b, o, v):
    struct.pack_into("<I", b, o, v & 0xFFFFFFFF)


def pattern_records(s0, off, n):
    """Offsets of the first n records of a set."""
    out, p = [], off
    for _ in range(n):
        out.append(p)
        p = s0.index(b"\0", p + 3 + s0[p + 2]) + 1
    return out, p


def cases(head, secs):
    def copy():
        return bytearray(head), [None if s is None else bytearray(s) for s in secs]

    out = {}
    good = build(head, secs)
    out["short"] = (good[:600], "short")

    h, s = copy()
    p32(h, 388, 0xFFFFFD00)
    body = zlib.decompress(good[HEADER:])
    out["s-huge"] = (bytes(h[:388]) + struct.pack("<I", 0xFFFFFD00) + good[392:], "s-huge")

    # The body expands to S + 373 bytes: one byte more than the reader allows.
    raw = bytearray(good[:HEADER])
    big = body + b"\0" * 373
    out["body-over"] = (bytes(raw) + zlib.compress(big, 9), "body-over")

    raw = bytearray(good[:HEADER])
    p32(raw, 396 + 8 * 3, HEADER + len(body) - 10)
    p32(raw, 396 + 8 * 3 + 4, 100)
    out["section-outside"] = (bytes(raw) + good[HEADER:], "section-outside")

    h, s = copy()
    p32(s[6], 0, 1000)
    out["string-count"] = (build(h, s), "string-count")

    h, s = copy()
    p32(s[10], 4 + 520, 0x7FFFFFF0)
    out["datafile-size"] = (build(h, s), "datafile-size")

    h, s = copy()
    p32(s[2], 4, len(s[2]) + 64)
    out["module-offset"] = (build(h, s), "module-offset")

    h, s = copy()
    m = s[2][4 + 8: 4 + 72]
    s[2][4 + 8: 4 + 72] = b"engin2".ljust(64, b"\0")
    out["no-engine"] = (build(h, s), "no-engine")

    h, s = copy()
    off = u32(s[2], 4)
    s[2][off: off + 4] = b"VPSX"
    out["module-magic"] = (build(h, s), "module-magic")

    h, s = copy()
    p32(h, 236, 0xFFFFFF80)
    out["hint-huge"] = (build(h, s), "hint-huge")

    # Set 1 with one first byte in two runs: the first record again at the end.
    h, s = copy()
    s0 = s[0]
    n1, o1, _, n2, o2 = struct.unpack_from("<5I", s0, 0)
    recs, end1 = pattern_records(s0, o1, n1)
    first = bytes(s0[recs[0]: recs[1]])
    name_at = 3 + first[2]
    dup = first[:name_at] + b"VlTest.Regrouped\0"
    s0[end1:end1] = dup
    p32(s0, 0, n1 + 1)
    p32(s0, 16, o2 + len(dup))
    out["set1-regrouped"] = (build(h, s), "set1-regrouped")

    h, s = copy()
    p32(s[0], 0, 70000)
    out["pattern-count"] = (build(h, s), "pattern-count")

    h, s = copy()
    p32(s[0], 0, 0)
    out["set1-empty"] = (build(h, s), "set1-empty")

    h, s = copy()
    s[0][o1 + 2] = 0
    out["pattern-length0"] = (build(h, s), "pattern-length")

    # The last record's name loses its NUL: it runs to the end of section 0.
    h, s = copy()
    del s[0][-1]
    out["pattern-no-nul"] = (build(h, s), "pattern-name")

    h, s = copy()
    p32(s[1], 0, 16)
    out["poly-na16"] = (build(h, s), "poly-count")

    h, s = copy()
    p32(s[1], 4, 256)
    out["poly-nb256"] = (build(h, s), "poly-count")

    h, s = copy()
    p32(s[1], 8 + 20, 0x10000)
    out["poly-part-past"] = (build(h, s), "poly-part")

    h, s = copy()
    p32(s[1], 8 + 4, 0)
    p32(s[1], 8 + 12, 0)
    out["poly-empty-data"] = (build(h, s), "poly-empty-data")

    h, s = copy()
    p32(s[1], 8 + 20, 0)
    out["poly-empty-code"] = (build(h, s), "poly-empty-code")

    # Routine 0's name list loses its end word.
    h, s = copy()
    off0, len0 = struct.unpack_from("<II", s[1], 8)
    part0 = s[1][off0: off0 + len0]
    end = part0.index(b"\xff\xff\xff\xff", 34)
    s[1][off0 + end: off0 + len0] = b"\x01" * (len0 - end)
    out["poly-unterminated"] = (build(h, s), "poly-names")

    raw = bytearray(good)
    mid = HEADER + (len(good) - HEADER) // 2
    raw[mid: mid + 8] = bytes(b ^ 0x5A for b in raw[mid: mid + 8])
    out["not-zlib"] = (bytes(raw), "not-zlib")

    out["gzip-body"] = (good[:HEADER] + gzip.compress(body, 9, mtime=0), "not-zlib")
    out["raw-deflate"] = (good[:HEADER] + zlib.compress(body, 9)[2:-4], "not-zlib")

    h, s = copy()
    h[300] = 1
    out["header-byte"] = (build(h, s), "header-byte")

    out["valid"] = (good, "ok")
    return out


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    head, secs = load(argv[1])
    missing = [i for i, s in enumerate(secs) if s is None]
    if missing:
        print("vpsmut: the input lacks sections %s; use a full database" % missing, file=sys.stderr)
        return 1
    os.makedirs(argv[2], exist_ok=True)
    lines = []
    for name, (data, cls) in sorted(cases(head, secs).items()):
        with open(os.path.join(argv[2], name + ".vps"), "wb") as f:
            f.write(data)
        lines.append("%s.vps %s\n" % (name, cls))
    with open(os.path.join(argv[2], "expected.txt"), "w") as f:
        f.writelines(lines)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
