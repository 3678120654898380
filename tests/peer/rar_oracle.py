#!/usr/bin/env python3
"""Checks the engine's RAR listing and extraction against unar/lsar, which we did not write.

    rar_oracle.py UNPACK_DUMP PATH...

Every PATH (a file, or a directory searched for files) goes through
UNPACK_DUMP --mask 32 --out. For each object lsar -j gives the entries:

- RAR5, or headers lsar cannot read without a password: one member
  answering 42056, then 202.
- A volume of a set (lsar reads the whole set): every member answers 0 or
  42056; a member answering 0 carries the CRC lsar gives for that name.
- Any other RAR archive: the members are lsar's entries less directories, in
  order (ASCII names equal, "\\" read as "/"); encrypted entries and old
  unpacking versions that are not stored answer 42056; every other member's
  bytes equal `unar -o - -i INDEX` and their CRC-32 equals RARCRC32. A
  listing that ends with 42126 needs `lsar -t` to fail as well.
- An archive behind bytes that are no program (a JPEG) is not identified.
- What lsar does not take for RAR must not be listed. The fixtures that
  lsar refuses are left to the unit tests.

Prints one line per object; exits 1 on any mismatch.
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import zlib

FAILURES = []
# Fixtures that lsar refuses or reads leniently (a broken header CRC, an
# announced 5 GiB, split flags in a lone archive, 8 and 9 bytes, encrypted
# headers written plain, signatures that begin no archive): their answers
# are checked by the unit tests, not against lsar.
LEFT_TO_UNIT_TESTS = {"badcrc.rar", "eight.rar", "nine.rar", "huge.rar", "split.rar", "splitsolid.rar",
                      "hdrenc.rar", "baresig.rar", "mzfar.rar"}


def fail(path, text):
    FAILURES.append("%s: %s" % (path, text))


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
    run = subprocess.run([tool, "--mask", "32", "--out", out, path], capture_output=True, text=True)
    packer, members, end = None, [], None
    for line in run.stdout.splitlines():
        words = line.split(" ", 5)
        if words[0] == "packer":
            packer = words[1]
        elif words[0] == "member":
            members.append({"tag": words[1], "code": int(words[2]), "size": int(words[3]),
                            "name": unescape(words[5]) if len(words) > 5 else b""})
        elif words[0] in ("end", "open"):
            end = int(words[1])
    return packer, members, end


def lsar(path):
    run = subprocess.run(["lsar", "-j", path], capture_output=True)
    text = run.stdout.decode("utf-8", "replace")
    note = run.stderr.decode("utf-8", "replace") + text
    start = text.find("{")
    if start < 0:
        return None, note
    try:
        return json.loads(text[start:]), note
    except ValueError:
        return None, note


def same_name(ours, theirs):
    """ASCII names compare exactly; others only by position."""
    try:
        a = ours.decode("ascii").replace("\\", "/")
    except UnicodeDecodeError:
        return True
    return not theirs.isascii() or a == theirs


def check(tool, path):
    label = path
    if os.path.basename(path) in LEFT_TO_UNIT_TESTS:
        print("---  %s: checked by the unit tests" % label)
        return
    info, note = lsar(path)
    with tempfile.TemporaryDirectory() as out:
        packer, members, end = dump(tool, path, out)
        if "requires a password" in note:
            # Encrypted headers: nothing but the answer can be had.
            codes = [m["code"] for m in members]
            if packer != "5" or codes != [42056] or end != 202:
                fail(label, "expected one 42056 member and 202, got packer %s %s end %s" % (packer, codes, end))
            print("hdr  %s: %s end %s" % (label, codes, end))
            return
        if info is None or "RAR" not in str(info.get("lsarFormatName", "")):
            if packer == "5" and members:
                fail(label, "listed, though lsar does not take it for RAR")
            print("---  %s: not RAR for lsar, packer %s" % (label, packer))
            return
        entries = info.get("lsarContents", [])
        name = os.path.basename(path)
        if info.get("lsarFormatName") == "RAR 5" or "password" in note and not entries:
            codes = [m["code"] for m in members]
            if packer != "5" or codes != [42056] or end != 202:
                fail(label, "expected one 42056 member and 202, got packer %s %s end %s" % (packer, codes, end))
            print("rar5 %s: %s end %s" % (label, [m["code"] for m in members], end))
            return
        with open(path, "rb") as f:
            head = f.read(4)
        if head[:2] not in (b"MZ", b"ZM") and head != b"Rar!":
            # Behind other bytes (a JPEG, say) the archive is not looked for.
            if packer == "5":
                fail(label, "identified behind a prefix that is no program")
            print("---  %s: embedded behind other bytes, packer %s" % (label, packer))
            return
        if packer != "5":
            fail(label, "not identified (packer %s)" % packer)
            return
        files = [e for e in entries if not e.get("XADIsDirectory")]
        volume = re.search(r"(part\d+\.rar|\.r\d\d)$", name) or any(e.get("RARFlags", 0) & 3 for e in files)
        if volume:
            crcs = {}
            for e in files:
                crcs.setdefault(e["XADFileName"], set()).add(e.get("RARCRC32"))
            for m in members:
                if m["code"] not in (0, 42056):
                    fail(label, "member %s answered %d" % (m["tag"], m["code"]))
                if m["code"] == 0:
                    data = open(os.path.join(out, m["tag"] + ".bin"), "rb").read()
                    key = m["name"].decode("latin-1").replace("\\", "/")
                    if key in crcs and zlib.crc32(data) not in crcs[key]:
                        fail(label, "member %s: CRC %08x not lsar's" % (m["tag"], zlib.crc32(data)))
            print("vol  %s: %s end %s" % (label, [m["code"] for m in members], end))
            return
        if end == 42126:
            if subprocess.run(["lsar", "-t", path], capture_output=True).returncode == 0:
                fail(label, "damage reported, lsar -t passes")
            print("bad  %s: %d members, then 42126" % (label, len(members)))
            return
        if end != 202 or len(members) != len(files):
            fail(label, "%d members, end %s; lsar lists %d" % (len(members), end, len(files)))
            return
        for m, e in zip(members, files):
            if not same_name(m["name"], e["XADFileName"]):
                fail(label, "member %s named %r, lsar %r" % (m["tag"], m["name"], e["XADFileName"]))
            flags = e.get("RARFlags", 0)
            old = e.get("RARCompressionVersion", 29) < 20 and e.get("RARCompressionMethod") != 48
            want = 42056 if flags & 0x04 or old else 0
            if m["code"] != want:
                fail(label, "member %s answered %d, expected %d" % (m["tag"], m["code"], want))
                continue
            if want != 0:
                continue
            data = open(os.path.join(out, m["tag"] + ".bin"), "rb").read()
            if zlib.crc32(data) != e.get("RARCRC32"):
                fail(label, "member %s: CRC %08x, RARCRC32 %08x" % (m["tag"], zlib.crc32(data), e.get("RARCRC32")))
            ref = subprocess.run(["unar", "-q", "-o", "-", "-i", path, str(e["XADIndex"])], capture_output=True)
            if ref.returncode == 0 and ref.stdout != data:
                fail(label, "member %s: bytes differ from unar -o -" % m["tag"])
        print("rar  %s: %s end %s" % (label, [m["code"] for m in members], end))


def main(argv):
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    tool = argv[0]
    for root in argv[1:]:
        paths = [root] if os.path.isfile(root) else sorted(
            os.path.join(d, f) for d, _, fs in os.walk(root) for f in fs)
        for p in paths:
            check(tool, p)
    for f in FAILURES:
        print("FAIL " + f)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
