#!/usr/bin/env python3
"""Finds printable virus names whose identifier (CRC-32 mode 0 over the
36-byte record) is a chosen value: the fixtures for identifier 0 and for two
records sharing one identifier. Usage: crcforge.py TARGET PREFIX TYPE SUB [EXTRA]"""
import struct
import sys

POLY = 0xEDB88320
TABLE = []
for n in range(256):
    c = n
    for _ in range(8):
        c = (c >> 1) ^ POLY if c & 1 else c >> 1
    TABLE.append(c)
TOP = {t >> 24: i for i, t in enumerate(TABLE)}
assert len(TOP) == 256


def step(c, b):
    return TABLE[(c ^ b) & 0xFF] ^ (c >> 8)


def unstep(c, b):
    i = TOP[c >> 24]
    return (((c ^ TABLE[i]) << 8) & 0xFFFFFFFF) | (i ^ b)


def crc(data, c=0x4F3D810A):
    for b in data:
        c = step(c, b)
    return c


def forge(target, prefix, type_, sub, extra=0, tries=100000):
    """A name prefix + 4 forged bytes + a counter suffix, all printable."""
    for k in range(tries):
        suffix = b"%d" % k
        name_len = len(prefix) + 4 + len(suffix)
        if name_len > 29:
            break
        tail = suffix + b"\0" * (30 - name_len) + struct.pack("<HI", sub * 256 + type_, extra)
        want = target
        for b in reversed(tail):
            want = unstep(want, b)
        s = crc(prefix)
        c, idx = want, []
        for _ in range(4):
            i = TOP[c >> 24]
            idx.append(i)
            c = ((c ^ TABLE[i]) << 8) & 0xFFFFFFFF
        idx.reverse()
        c, forged = s, bytearray()
        for i in idx:
            b = (c ^ i) & 0xFF
            forged.append(b)
            c = step(c, b)
        if all(0x21 <= b <= 0x7E and b not in b'"\\#' for b in forged):
            name = prefix + bytes(forged) + suffix
            rec = name.ljust(30, b"\0") + struct.pack("<HI", sub * 256 + type_, extra)
            assert crc(rec) == target
            return name.decode()
    raise SystemExit("no printable name found")


if __name__ == "__main__":
    a = sys.argv[1:]
    print(forge(int(a[0], 0), a[1].encode(), int(a[2], 0), int(a[3], 0), int(a[4], 0) if len(a) > 4 else 0))
