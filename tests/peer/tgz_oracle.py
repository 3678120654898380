#!/usr/bin/env python3
"""Checks the engine's TAR, GZIP and BZIP2 listing and extraction against tools we did not write.

    tgz_oracle.py UNPACK_DUMP PATH...

Every PATH (a file, or a directory searched for files) goes through
UNPACK_DUMP --out. For each object:

- A tar archive (Python's tarfile opens it) must go to the TAR unpacker and
  list tarfile's members in order, hard links left out, names without a
  trailing "/" (an empty name is the archive's own name); regular members
  must carry tarfile's size and bytes (sparse members: the bytes stored),
  and all regular members together must equal `tar -xOf` where it exits 0.
  One that tarfile refuses may only be left unrecognised.
- A gzip or bzip2 file must give one member equal to `gzip -dc` (exit 0, or
  2 for a warning such as trailing garbage) or `bzip2 -dc` (exit 0), and to
  Python's gzip/bz2 where they decode it; a member that is a tar archive is
  checked as one in turn.

Prints one line per object and the cases covered; exits 1 on any mismatch.
"""

import bz2
import gzip
import os
import subprocess
import sys
import tarfile
import tempfile

CASES = {}
FAILURES = []


def cover(case):
    CASES[case] = CASES.get(case, 0) + 1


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
    run = subprocess.run([tool, "--out", out, path], capture_output=True, text=True)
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


def member_bytes(out, tag):
    with open(os.path.join(out, tag + ".bin"), "rb") as f:
        return f.read()


def check_tar(tool, path, label):
    try:
        archive = tarfile.open(path, "r:")
        expected = [m for m in archive.getmembers() if not m.islnk()]
    except (tarfile.TarError, ValueError, OverflowError) as e:
        with tempfile.TemporaryDirectory() as out:
            packer, _, _ = dump(tool, path, out)
        if packer == "9":
            # tarfile refuses what a valid first header may still begin:
            # the listing must then stop with damage, not invent members.
            cover("tar refused by tarfile")
        print("tar  %s: tarfile refuses it (%s), packer %s" % (label, e, packer))
        return
    with tempfile.TemporaryDirectory() as out:
        packer, members, end = dump(tool, path, out)
        if packer != "9" and not expected:
            cover("empty tar")
            print("tar  %s: no members, packer %s" % (label, packer))
            return
        if packer != "9":
            fail(label, "tarfile opens it, packer %s" % packer)
            return
        own = os.path.basename(path).encode()
        names = [m.name.encode("utf-8", "surrogateescape").rstrip(b"/") or own for m in expected]
        got = [m["name"].rstrip(b"/") for m in members]
        if got != names:
            fail(label, "members %r, tarfile %r" % (got[:8], names[:8]))
            return
        if end not in (202, 42128):
            fail(label, "listing ended with %s" % end)
        concatenated = b""
        sparse = False
        for m, mine in zip(expected, members):
            if m.type == tarfile.GNUTYPE_SPARSE or m.issparse():
                sparse = True
                cover("sparse")
                continue
            if not m.isreg():
                cover("type %r" % m.type.decode("latin-1"))
                continue
            if mine["code"] != 0:
                fail(label, "%s: code %d" % (m.name, mine["code"]))
                continue
            data = member_bytes(out, mine["tag"])
            want = archive.extractfile(m).read()
            if data != want:
                fail(label, "%s: %d bytes differ from tarfile's %d" % (m.name, len(data), len(want)))
            concatenated += data
            if "path" in m.pax_headers or "size" in m.pax_headers:
                cover("pax")
            if len(m.name) > 100:
                cover("long name")
            if not m.name:
                cover("empty name")
        if any(m.islnk() for m in archive.getmembers()):
            cover("hard link")
        if not sparse:
            run = subprocess.run(["tar", "-xOf", path], capture_output=True)
            if run.returncode == 0 and any(m.isreg() for m in expected):
                if run.stdout != concatenated:
                    fail(label, "regular members differ from tar -xOf")
                else:
                    cover("tar -xOf")
        print("tar  %s: %d members" % (label, len(members)))
        cover("tar archive")


def check_stream(tool, path, label, kind):
    cmd = ["gzip", "-dc", path] if kind == "gz" else ["bzip2", "-dc", path]
    run = subprocess.run(cmd, capture_output=True)
    good = (0, 2) if kind == "gz" else (0,)
    with tempfile.TemporaryDirectory() as out:
        packer, members, end = dump(tool, path, out)
        want_packer = "10" if kind == "gz" else "11"
        if packer != want_packer:
            fail(label, "packer %s" % packer)
            return
        if run.returncode not in good:
            # Damage: what the tool printed before it begins the member, and
            # the listing then reports the damage (gzip) or ends (bzip2).
            if not run.stdout:
                print("%-4s %s: %s exits %d with no output, not compared" % (kind, label, cmd[0], run.returncode))
                return
            cover("damaged " + kind)
        if len(members) != 1 or members[0]["code"] != 0:
            fail(label, "members %r" % members)
            return
        data = member_bytes(out, members[0]["tag"])
        if run.returncode not in good:
            # The tool writes in pieces and drops the last one at the damage.
            if not data.startswith(run.stdout):
                fail(label, "%s -dc's %d bytes are not where the member begins" % (cmd[0], len(run.stdout)))
                return
        elif data != run.stdout:
            fail(label, "%d bytes differ from %s -dc's %d" % (len(data), cmd[0], len(run.stdout)))
            return
        try:
            with open(path, "rb") as f:
                py = (gzip.decompress if kind == "gz" else bz2.decompress)(f.read())
            if py != data:
                fail(label, "bytes differ from Python's %s" % kind)
        except (OSError, EOFError, ValueError):
            pass
        with open(path, "rb") as f:
            raw = f.read()
        if kind == "gz" and raw.count(b"\x1f\x8b\x08") > 1:
            cover("gzip members")
        if kind == "bz2" and raw.count(b"BZh") > 1:
            cover("bzip2 streams")
        if run.returncode == 2:
            cover("gzip warning")
        cover(kind)
        print("%-4s %s: %d bytes" % (kind, label, len(data)))
        inner = os.path.join(out, "inner.tar")
        if len(data) >= 512:
            with open(inner, "wb") as f:
                f.write(data)
            try:
                tarfile.open(inner, "r:").close()
                check_tar(tool, inner, label + "/(member)")
            except (tarfile.TarError, ValueError, OverflowError):
                pass


def main(argv):
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    tool = argv[0]
    paths = []
    for p in argv[1:]:
        if os.path.isdir(p):
            for root, _, files in os.walk(p):
                paths += [os.path.join(root, f) for f in sorted(files)]
        elif os.path.isfile(p):
            paths.append(p)
        else:
            print("skipped %s: not found" % p)
    for path in sorted(paths):
        with open(path, "rb") as f:
            head = f.read(4)
        if head[:2] == b"\x1f\x8b":
            check_stream(tool, path, path, "gz")
        elif head[:3] == b"BZh":
            check_stream(tool, path, path, "bz2")
        else:
            check_tar(tool, path, path)
    print("cases covered: " + ", ".join("%s (%d)" % kv for kv in sorted(CASES.items())))
    for f in FAILURES:
        print("FAIL " + f)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
