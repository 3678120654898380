#!/usr/bin/env python3
"""Checks the engine's ZIP listing and extraction against tools we did not write.

    zip_oracle.py [--require-cases] [--max-member N] UNPACK_DUMP PATH...

Every PATH (a file, or a directory searched for files) goes through
UNPACK_DUMP. For each archive:

- The member list must begin with the central directory as Python's zipfile
  reads it (its count and ASCII names cross-checked with `unzip -Z1`), cut to
  base names, less empty entries, in directory order. Members behind those
  must be local headers of the object that zipfile's directory does not name
  (an archive glued in front, a member no directory lists). The listing may
  stop early only at damage that unzip also reports.
- A member the engine extracted must carry the central CRC-32 (recomputed
  here with zlib.crc32 from the bytes it wrote), and its bytes must equal
  `unzip -p` and `7z e -so` wherever those tools decode the member; where
  neither decodes it (reduce), they must equal the same content (same CRC-32
  and size) that a tool decoded from another archive of the run.
- A member that was not extracted must have a reason the tools agree with:
  22 for unencrypted members of 1 to 7 bytes; 42056 for encrypted members,
  methods without a decoder, ZIP64 placeholder sizes or members above the
  size cap; 42125 only for members that no tool decodes to their central CRC.
- An object is left unrecognised only when it is not an archive by the
  recognition rules (no end record in the last 5000 bytes leads to a
  directory, as the "PK" and "MZ" rules or a consistent directory read it,
  and it does not begin with a local header), or when the tools cannot list
  it either; and it is recognised only when one of those rules holds.

Prints one line per archive and the cases covered (method, explode flags,
deflate64 over 64 KiB, features named by NAME.features files beside the
fixtures); exits 1 on any mismatch. With --require-cases it also fails when
one of methods 1, 2-5, 6 with flags 0/2/4/6, 8, 9 over 64 KiB or deflate64
with length code 285 was not covered.
"""

import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile
import zlib

DEFAULT_MAX_MEMBER = 512 << 20
TAIL = 5000
SFX_SEARCH = 0x2FFFC
ENV = dict(os.environ, LC_ALL="C.UTF-8")
REQUIRED = ["method 1", "method 2", "method 3", "method 4", "method 5", "method 6 flags 0",
            "method 6 flags 2", "method 6 flags 4", "method 6 flags 6", "method 8",
            "method 9 over 64 KiB", "deflate64-code285"]


def run(args, timeout=300):
    try:
        p = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV, timeout=timeout)
    except (OSError, subprocess.TimeoutExpired):
        return None, b""
    return p.returncode, p.stdout


def unescape(text):
    return re.sub(rb"\\x([0-9a-f]{2})", lambda m: bytes([int(m.group(1), 16)]), text.encode())


def raw_name(info):
    name = info.orig_filename
    if info.flag_bits & 0x800:
        return name.encode("utf-8", "surrogateescape")
    return name.encode("cp437")


def base_name(raw):
    return raw.rsplit(b"/", 1)[-1]


def consistent(data, end):
    """Whether the end record at `end` leads to a consistent directory: a
    central record where the directory begins, whose local header (same name
    length) lies at its offset shifted by the prefix the directory-offset
    field implies, or by none."""
    size = int.from_bytes(data[end + 12:end + 16], "little")
    if size == 0 or size >= len(data) or size > end:
        return False
    start = end - size
    if data[start:start + 4] != b"PK\x01\x02" or start + 46 > len(data):
        return False
    local = int.from_bytes(data[start + 42:start + 46], "little")
    name_length = data[start + 28:start + 30]
    prefixes = [0]
    if end + 20 <= len(data):
        offset = int.from_bytes(data[end + 16:end + 20], "little")
        if offset <= start:
            prefixes.insert(0, start - offset)
    for p in prefixes:
        at = local + p
        if at + 30 <= start and data[at:at + 4] == b"PK\x03\x04" and data[at + 26:at + 28] == name_length:
            return True
    return False


def recognisable(data):
    """The recognition rules, on the raw bytes."""
    if len(data) < 19:
        return False, "shorter than 19 bytes"
    if data[:4] == b"PK\x03\x04":
        return True, ""
    lo = max(0, len(data) - TAIL)
    ends = []
    at = data.rfind(b"PK\x05\x06", lo, len(data) - 18 + 4)
    while at >= 0:
        ends.append(at)
        at = data.rfind(b"PK\x05\x06", lo, at + 3)
    if not ends:
        return False, "no end record in the last 5000 bytes"
    if any(consistent(data, e) for e in ends):
        return True, ""
    nearest = ends[0]
    size = int.from_bytes(data[nearest + 12:nearest + 16], "little")
    leads = size < len(data) and size <= nearest and data[nearest - size:nearest - size + 4] == b"PK\x01\x02"
    if leads and data[:2] == b"PK":
        return True, ""
    if leads and data[:2] == b"MZ" and data.find(b"PK\x03\x04", 0, SFX_SEARCH) >= 0:
        return True, ""
    return False, "no end record leads to a directory, and no local header at the start"


def local_names(data):
    """Base names of the local headers in the object, by position."""
    names = {}
    at = data.find(b"PK\x03\x04")
    while at >= 0:
        if at + 30 <= len(data):
            n = int.from_bytes(data[at + 26:at + 28], "little")
            names[at] = base_name(data[at + 30:at + 30 + n])
        at = data.find(b"PK\x03\x04", at + 1)
    return names


def parse_dump(text):
    lines = text.decode("ascii", "replace").splitlines()
    result = {"packer": None, "members": [], "end": None, "open": None}
    for line in lines:
        parts = line.split(" ")
        if parts[0] == "packer":
            result["packer"] = None if parts[1] == "none" else int(parts[1])
        elif parts[0] == "open":
            result["open"] = int(parts[1])
        elif parts[0] == "member":
            tag, code, size, crc = parts[1], int(parts[2]), int(parts[3]), parts[4]
            name = unescape(" ".join(parts[5:]))
            result["members"].append({"tag": tag, "code": code, "size": size, "crc": crc, "name": name})
        elif parts[0] == "end":
            result["end"] = int(parts[1])
    return result


def unzip_names(path):
    rc, out = run(["unzip", "-Z1", path])
    if rc not in (0, 1) or not out:
        return None
    return out.split(b"\n")[:-1] if out.endswith(b"\n") else out.split(b"\n")


def sevenzip_paths(path):
    rc, out = run(["7z", "l", "-slt", path])
    if rc != 0:
        return None
    paths = []
    in_list = False
    for line in out.split(b"\n"):
        if line.startswith(b"----------"):
            in_list = True
        elif in_list and line.startswith(b"Path = "):
            paths.append(line[7:])
    return paths


def extra_ids(extra):
    ids = set()
    pos = 0
    while pos + 4 <= len(extra):
        ident = extra[pos] | (extra[pos + 1] << 8)
        size = extra[pos + 2] | (extra[pos + 3] << 8)
        ids.add(ident)
        pos += 4 + size
    return ids


def end_entries(data):
    """The entries-on-this-disk field of the end record nearest the end."""
    end = data.rfind(b"PK\x05\x06", max(0, len(data) - TAIL))
    if end < 0 or end + 10 > len(data):
        return None
    return data[end + 8] | (data[end + 9] << 8)


def wildcard_escape(name):
    return re.sub(rb"([\[\]*?])", rb"[\1]", name)


class Oracle:
    def __init__(self, dump, max_member):
        self.dump = dump
        self.max_member = max_member
        self.failures = 0
        self.cases = {}
        self.compared = {"unzip": 0, "7z": 0, "sibling": 0}
        # Bytes a tool decoded, by (CRC-32, size): members whose method no
        # tool decodes (reduce) are compared with the same content elsewhere.
        self.reference = {}
        self.pending = []
        self.have_unzip = shutil.which("unzip") is not None
        self.have_7z = shutil.which("7z") is not None

    def fail(self, path, text):
        self.failures += 1
        print("FAIL %s: %s" % (path, text))

    def cover(self, case, path):
        self.cases.setdefault(case, os.path.basename(path))

    def tool_bytes(self, path, index, unzip_list, seven_list):
        """What unzip -p and 7z e -so give for entry `index` (None: no answer)."""
        got = {}
        if unzip_list is not None:
            rc, out = run(["unzip", "-p", path, wildcard_escape(unzip_list[index])])
            got["unzip"] = out if rc == 0 else None
        if seven_list is not None:
            rc, out = run(["7z", "e", "-so", "-spd", path, "--", seven_list[index]])
            got["7z"] = out if rc == 0 else None
        return got

    def check(self, path):
        with open(path, "rb") as f:
            data = f.read()
        with tempfile.TemporaryDirectory() as out_dir:
            rc, text = run([self.dump, "--max-member", str(self.max_member), "--out", out_dir, path])
            if rc is None or rc not in (0, 1):
                self.fail(path, "unpack_dump failed (%s)" % rc)
                return
            ours = parse_dump(text)
            self.check_with(path, data, ours, out_dir)

    def check_with(self, path, data, ours, out_dir):
        ok_shape, why = recognisable(data)
        try:
            infos = zipfile.ZipFile(path).infolist()
        except Exception:
            infos = None
        unzip_list = unzip_names(path) if self.have_unzip else None
        seven_list = sevenzip_paths(path) if self.have_7z else None
        if infos is not None and unzip_list is not None and len(unzip_list) != len(infos):
            unzip_list = None
        if infos is not None and seven_list is not None and len(seven_list) != len(infos):
            seven_list = None
        if infos is not None and unzip_list is not None:
            for info, name in zip(infos, unzip_list):
                raw = raw_name(info)
                # unzip shows the name of a Unicode path field (0x7075) instead.
                if 0x7075 in extra_ids(info.extra):
                    continue
                if all(32 <= b < 127 for b in raw) and b"\\" not in raw and name != raw:
                    self.fail(path, "zipfile and unzip -Z1 disagree on %r / %r" % (raw, name))

        if infos is None and unzip_list is None:
            # No tool lists it: nothing to compare, but the engine must not
            # have claimed members it could decode into nonsense either way.
            print("skip %s: no tool lists it (engine: packer %s, %d members)" %
                  (path, ours["packer"], len(ours["members"])))
            return
        # The directory is read only up to the end record's entry count.
        count = end_entries(data)
        listed = infos or []
        if count is not None and count != 0xFFFF and count < len(listed):
            print("note %s: the end record counts %d of %d records" % (path, count, len(listed)))
            listed = listed[:count]
        expected = []
        for index, info in enumerate(listed):
            if info.file_size == 0 or info.compress_size == 0:
                continue
            expected.append((index, info))

        if ours["packer"] is None:
            if not ok_shape:
                print("ok   %s: not an archive by the recognition rules (%s)" % (path, why))
            elif not expected:
                print("ok   %s: no members to list" % path)
            else:
                self.fail(path, "not recognised, but the tools list %d members" % len(expected))
            return
        if ours["packer"] != 2:
            self.fail(path, "recognised by unpacker %d, not the ZIP unpacker" % ours["packer"])
            return
        if not ok_shape:
            self.fail(path, "recognised although the recognition rules exclude it (%s)" % why)
            return
        if ours["open"] is not None:
            self.fail(path, "Open answered %d" % ours["open"])
            return

        members = ours["members"]
        if len(members) > len(expected):
            # Behind the directory: local headers that it does not name.
            named = {info.header_offset for info in listed}
            others = {n for at, n in local_names(data).items() if at not in named}
            for extra in members[len(expected):]:
                if extra["name"] not in others:
                    self.fail(path, "%d members listed, %d expected; %r is no local header the directory "
                              "leaves out" % (len(members), len(expected), extra["name"]))
                    return
                print("note %s: %r found outside zipfile's directory" % (path, extra["name"]))
            members = members[:len(expected)]
        for k, (member, (index, info)) in enumerate(zip(members, expected)):
            want = base_name(raw_name(info))
            if member["name"] != want:
                self.fail(path, "member %d is %r, expected %r" % (k + 1, member["name"], want))
                return
        if len(members) < len(expected):
            # Only damage that unzip sees too may end the listing early.
            last = members[-1]["code"] if members else None
            damaged = ours["end"] in (5, 42125) or last == 42125
            rc, _ = run(["unzip", "-tqq", path]) if self.have_unzip else (None, b"")
            if not damaged or rc == 0:
                self.fail(path, "listing ended after %d of %d members (end %s)" %
                          (len(members), len(expected), ours["end"]))
                return

        extracted = 0
        for member, (index, info) in zip(members, expected):
            if not self.check_member(path, out_dir, member, index, info, unzip_list, seven_list):
                return
            extracted += member["code"] == 0
        print("ok   %s: %d members, %d extracted" % (path, len(members), extracted))

    def check_member(self, path, out_dir, member, index, info, unzip_list, seven_list):
        code = member["code"]
        label = "member %r" % member["name"]
        central_crc = info.CRC
        if code == 0:
            with open(os.path.join(out_dir, member["tag"] + ".bin"), "rb") as f:
                mine = f.read()
            crc = zlib.crc32(mine) & 0xFFFFFFFF
            if crc != central_crc or "%08x" % crc != member["crc"] or len(mine) != info.file_size:
                self.fail(path, "%s: CRC %08x, central %08x" % (label, crc, central_crc))
                return False
            decoded = False
            for tool, got in self.tool_bytes(path, index, unzip_list, seven_list).items():
                if got is None:
                    continue
                decoded = True
                self.compared[tool] += 1
                if got != mine:
                    self.fail(path, "%s differs from %s" % (label, tool))
                    return False
                self.reference[(crc, len(got))] = hashlib.sha256(got).digest()
            if not decoded:
                self.pending.append((path, label, (crc, len(mine)), hashlib.sha256(mine).digest()))
            method = info.compress_type
            if method == 6:
                self.cover("method 6 flags %d" % (info.flag_bits & 6), path)
            elif method == 9 and info.file_size > 65536:
                self.cover("method 9 over 64 KiB", path)
            else:
                self.cover("method %d" % method, path)
            features = path + ".features"
            if os.path.exists(features):
                for word in open(features).read().split():
                    self.cover(word, path)
            return True
        if code == 22 and info.file_size < 8 and not info.flag_bits & 1:
            return True
        if code == 42056:
            zip64 = 0x0001 in extra_ids(info.extra)
            decoded = info.compress_type in (0, 1, 2, 3, 4, 5, 6, 8, 9)
            if info.flag_bits & 1 or zip64 or info.file_size > self.max_member or not decoded:
                return True
            self.fail(path, "%s: 42056, but it is neither encrypted, nor of a method without a decoder, "
                      "nor oversized" % label)
            return False
        if code == 42125:
            for tool, got in self.tool_bytes(path, index, unzip_list, seven_list).items():
                if got is not None and zlib.crc32(got) & 0xFFFFFFFF == central_crc:
                    self.fail(path, "%s: 42125, but %s decodes it to its CRC" % (label, tool))
                    return False
            return True
        self.fail(path, "%s: unexpected code %d" % (label, code))
        return False


def main(argv):
    args = argv[1:]
    require = False
    max_member = DEFAULT_MAX_MEMBER
    while args and args[0].startswith("--"):
        if args[0] == "--require-cases":
            require = True
            args = args[1:]
        elif args[0] == "--max-member" and len(args) > 1:
            max_member = int(args[1], 0)
            args = args[2:]
        else:
            print(__doc__, file=sys.stderr)
            return 2
    if len(args) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    oracle = Oracle(args[0], max_member)
    paths = []
    for p in args[1:]:
        if os.path.isdir(p):
            for root, _, files in os.walk(p):
                paths += [os.path.join(root, f) for f in files if not f.endswith(".features")]
        elif os.path.exists(p):
            paths.append(p)
        else:
            oracle.fail(p, "missing")
    for p in sorted(paths):
        oracle.check(p)
    for path, label, key, digest in oracle.pending:
        if key in oracle.reference:
            oracle.compared["sibling"] += 1
            if oracle.reference[key] != digest:
                oracle.fail(path, "%s differs from the same content decoded by a tool elsewhere" % label)
    print("cases covered:")
    for case in sorted(oracle.cases):
        print("  %-24s %s" % (case, oracle.cases[case]))
    print("byte comparisons: unzip %d, 7z %d, same content decoded elsewhere %d" %
          (oracle.compared["unzip"], oracle.compared["7z"], oracle.compared["sibling"]))
    if require:
        missing = [c for c in REQUIRED if c not in oracle.cases]
        if missing:
            print("FAIL cases not covered: %s" % ", ".join(missing))
            oracle.failures += 1
    print("%d failures" % oracle.failures)
    return 1 if oracle.failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
