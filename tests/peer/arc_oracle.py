#!/usr/bin/env python3
"""Checks the engine's ARC listing and extraction against Debian's arc and nomarch.

    arc_oracle.py UNPACK_DUMP PATH...

Every PATH (a file, or a directory searched for *.arc files) goes through
UNPACK_DUMP --out. For each archive:

- the members are the names `arc l` gives, in archive order, up to the first
  member `arc t` fails; a failing member ends the listing with 42133;
- the bytes of the members, joined as `arc p` prints them (each followed by a
  form feed), equal `arc p` where `arc t` passes the whole archive;
- each member `nomarch -t` calls ok and whose name is unique equals
  `nomarch -p -U`;
- each member's CRC-16 is its header's.

Prints one line per archive and the methods covered; exits 1 on any
mismatch or when a method of 1 to 9 was not covered.
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile

FAILURES = []
METHODS = {}


def fail(path, text):
    FAILURES.append("%s: %s" % (path, text))


def crc16(data):
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def headers(data):
    """(name, method, crc) of each member header up to the end header."""
    out, pos = [], 0
    while pos + 2 <= len(data) and data[pos] == 0x1A and 1 <= data[pos + 1] <= 9:
        method = data[pos + 1]
        size = 25 if method == 1 else 29
        if pos + size > len(data):
            break
        name = data[pos + 2:pos + 15].split(b"\0")[0]
        packed, crc = struct.unpack_from("<I", data, pos + 15)[0], struct.unpack_from("<H", data, pos + 23)[0]
        out.append((name, method, crc))
        pos += size + packed
    return out


def unescape(text):
    out = bytearray()
    i = 0
    while i < len(text):
        if text.startswith("\\x", i):
            out.append(int(text[i + 2:i + 4], 16))
            i += 4
        else:
            out += text[i].encode()
            i += 1
    return bytes(out)


def dump(tool, path, out):
    run = subprocess.run([tool, "--out", out, path], capture_output=True, text=True)
    packer, members, end = None, [], None
    for line in run.stdout.splitlines():
        words = line.split(" ", 5)
        if words[0] == "packer":
            packer = words[1]
        elif words[0] == "member":
            name = unescape(words[5]) if len(words) > 5 else b""
            data = b""
            if int(words[2]) == 0:
                with open(os.path.join(out, words[1] + ".bin"), "rb") as f:
                    data = f.read()
            members.append((name, int(words[2]), data))
        elif words[0] in ("end", "open"):
            end = int(words[1])
    return packer, members, end


def arc_listing(path):
    run = subprocess.run(["arc", "l", path], capture_output=True)
    names, inside = [], False
    for line in run.stdout.splitlines():
        if line.startswith(b"===="):
            inside = True
            continue
        if line.startswith(b"        ===="):
            break
        if inside and line.strip():
            names.append(line[:13].rstrip())
    return names


def arc_test(path):
    run = subprocess.run(["arc", "t", path], capture_output=True)
    results = []
    for line in run.stdout.splitlines():
        if line.startswith(b"Testing file: "):
            results.append(b"okay" in line[27:] and b"fails" not in line)
    return results, run.returncode


def nomarch_ok(path):
    run = subprocess.run(["nomarch", "-t", "-U", path], capture_output=True)
    ok = {}
    for line in run.stdout.splitlines():
        name, _, verdict = line.partition(b"\t")
        ok[name.strip()] = verdict.strip() == b"ok"
    return ok


def check(tool, path):
    label = path
    with open(path, "rb") as f:
        raw = f.read()
    heads = headers(raw)
    with tempfile.TemporaryDirectory() as out:
        packer, members, end = dump(tool, path, out)
    if packer != "13":
        fail(label, "packer %s, not ARC" % packer)
        return
    names = arc_listing(path)
    tests, status = arc_test(path)
    first_bad = next((i for i, ok in enumerate(tests) if not ok), None)
    want = names if first_bad is None else names[:first_bad]
    got = [m[0] for m in members if m[1] == 0]
    if got != want:
        fail(label, "members %r, arc gives %r" % (got, want))
    if first_bad is not None and end != 42133:
        fail(label, "arc t fails member %d, the listing ends with %s" % (first_bad + 1, end))
    if first_bad is None and end != 202:
        fail(label, "the listing ends with %s" % end)
    if first_bad is None and status == 0:
        printed = subprocess.run(["arc", "p", path], capture_output=True).stdout
        joined = b"".join(m[2] + b"\x0c" for m in members)
        if joined != printed:
            fail(label, "bytes differ from arc p")
    ok = nomarch_ok(path)
    nomarch_checked = 0
    for name, code, data in members:
        if code != 0 or not ok.get(name) or [m[0] for m in members].count(name) != 1:
            continue
        run = subprocess.run(["nomarch", "-p", "-U", path, name], capture_output=True)
        nomarch_checked += 1
        if run.stdout != data:
            fail(label, "%r differs from nomarch -p" % name)
    for i, (name, code, data) in enumerate(members):
        if code == 0 and i < len(heads):
            if crc16(data) != heads[i][2]:
                fail(label, "%r: CRC-16 %04x, the header says %04x" % (name, crc16(data), heads[i][2]))
            METHODS[heads[i][1]] = METHODS.get(heads[i][1], 0) + 1
    print("arc  %s: %d members, end %s, nomarch checked %d" % (label, len(got), end, nomarch_checked))


def main(argv):
    if len(argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    for tool in ("arc", "nomarch"):
        if shutil.which(tool) is None:
            print("%s is not installed: nothing to compare against" % tool)
            return 77
    tool = argv[1]
    paths = []
    for p in argv[2:]:
        if os.path.isdir(p):
            for root, _, files in sorted(os.walk(p)):
                paths += [os.path.join(root, f) for f in sorted(files) if f.lower().endswith(".arc")]
        elif os.path.exists(p):
            paths.append(p)
        else:
            print("not found: %s" % p)
            return 77
    for path in paths:
        check(tool, path)
    print("methods covered: %s" % ", ".join("%d (%d members)" % (m, n) for m, n in sorted(METHODS.items())))
    missing = [m for m in range(1, 10) if m not in METHODS]
    if missing:
        FAILURES.append("methods not covered: %s" % missing)
    for f in FAILURES:
        print("FAIL " + f)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
