#!/usr/bin/env python3
"""Checks the MIME unpacker's members against peers we did not write.

    mime_oracle.py UNPACK_DUMP FILE...

Each FILE is listed recursively with unpack_dump (members written out), and
every file that a peer takes out of it must appear, by SHA-256, among the
members at some depth:
  - Python's email package: every leaf that is not text, decoded with
    get_payload(decode=True) (BinHex parts through macutils' hexbin);
  - uudeview: every file it extracts;
  - manifest.json beside the files (written by mkmail.py): the attachment
    bytes the generator put in, a result code that must occur (42056 for a
    header block past the limit), and objects the MIME unpacker must leave
    to other unpackers (not_mime).
Prints one line per miss and exits 1 when there is any.
"""
import email
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

MEMBER = re.compile(r"^member (\S+) (\d+) (\d+) (\S+) (.*)$")


def sha(data):
    return hashlib.sha256(data).hexdigest()


def hexbin(data):
    tool = shutil.which("hexbin")
    if not tool:
        return None
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, "in.hqx"), "wb") as f:
            f.write(data)
        subprocess.run([tool, "-d", "in.hqx"], cwd=d, capture_output=True)
        for name in os.listdir(d):
            if name.endswith(".data"):
                with open(os.path.join(d, name), "rb") as f:
                    return f.read()
    return None


def python_leaves(data):
    out = {}
    msg = email.message_from_bytes(data)
    for part in msg.walk():
        if part.is_multipart() or part.get_content_maintype() in ("text", "multipart"):
            continue
        body = part.get_payload(decode=True)
        if not body:
            continue
        if part.get_content_type() == "application/mac-binhex40":
            body = hexbin(body)
            if not body:
                continue
        out[sha(body)] = "python:%s" % (part.get_filename() or part.get_content_type())
    return out


def uudeview_files(path):
    tool = shutil.which("uudeview")
    out = {}
    if not tool:
        return out
    with tempfile.TemporaryDirectory() as d:
        subprocess.run([tool, "-i", "-q", "-p", d + "/", path], capture_output=True, timeout=120)
        for name in os.listdir(d):
            with open(os.path.join(d, name), "rb") as f:
                data = f.read()
            if data:
                out[sha(data)] = "uudeview:%s" % name
    return out


def ours(tool, path):
    with tempfile.TemporaryDirectory() as d:
        res = subprocess.run([tool, "--depth", "8", "--out", d, path], capture_output=True, timeout=300)
        text = res.stdout.decode("latin-1")
        hashes, loose, codes, packer = set(), set(), [], None
        for line in text.splitlines():
            if line.startswith("packer "):
                packer = line.split()[1]
            mm = MEMBER.match(line)
            if mm:
                codes.append(int(mm.group(2)))
                blob = os.path.join(d, mm.group(1) + ".bin")
                if mm.group(2) == "0" and os.path.exists(blob):
                    with open(blob, "rb") as f:
                        data = f.read()
                    hashes.add(sha(data))
                    loose.update((sha(data + b"\n"), sha(data + b"\r\n")))
        return hashes, loose, codes, packer, text


def main():
    if len(sys.argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    tool = sys.argv[1]
    misses = 0
    checked = 0
    for path in sys.argv[2:]:
        if os.path.basename(path) == "manifest.json":
            continue
        mpath = os.path.join(os.path.dirname(path), "manifest.json")
        manifest = {}
        if os.path.exists(mpath):
            with open(mpath) as f:
                manifest = json.load(f).get(os.path.basename(path), {})
        with open(path, "rb") as f:
            data = f.read()
        want = {}
        if not manifest.get("skip_python"):
            want.update(python_leaves(data))
        if not manifest.get("skip_uudeview"):
            want.update(uudeview_files(path))
        for h in manifest.get("payloads", []):
            want.setdefault(h, "generator")
        have, loose, codes, packer, listing = ours(tool, path)
        problems = []
        for h, source in sorted(want.items()):
            if h not in have and not (source.startswith("uudeview:") and h in loose):
                problems.append("missing %s (%s)" % (h[:16], source))
        if "code" in manifest and manifest["code"] not in codes:
            problems.append("no member with code %d" % manifest["code"])
        if manifest.get("not_mime") and packer == "0":
            problems.append("claimed by the MIME unpacker")
        checked += 1
        for p in problems:
            print("MISS %s: %s" % (path, p))
        if problems:
            misses += 1
            sys.stdout.write(listing)
    print("%d objects checked, %d with misses" % (checked, misses))
    return 1 if misses else 0


if __name__ == "__main__":
    sys.exit(main())
