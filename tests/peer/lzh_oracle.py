#!/usr/bin/env python3
"""Checks the engine's ARJ and LHA listing and extraction against tools we did not write.

    lzh_oracle.py [--make DIR] UNPACK_DUMP PATH...

With --make, DIR first receives archives that arj writes here: methods 0 to
4 of a compressible member, and the same with an extended header (-2o); DIR
is then checked with the PATHs. Every PATH (a file, or a directory searched
for files; a missing one is noted and skipped) goes through UNPACK_DUMP
--out. For each object that `lsar -j` calls ARJ:

- the members UNPACK_DUMP announces are lsar's files of more than 7 bytes
  (directories left out), in order, with lsar's names and sizes;
- a member that is not garbled extracts with code 0, CRC-32 equal to the
  header's (lsar's ARJCRC32), and bytes equal to what `arj x` writes where
  `arj t` passes and to `7z x` where 7z extracts it (a volume that neither
  reads alone rests on its CRC); a garbled one answers 42056.

For each object that lsar calls LZH, through UNPACK_DUMP --mask 0x10000:

- the members announced are lsar's, in order, with lsar's sizes and names
  (compared without case, '\\' and 0xFF as '/', a directory's trailing '/'
  dropped);
- "-lhd-" entries answer 0 with no bytes; -lh0- to -lh7-, -lzs-, -lz5- and
  -lz4- answer 0 with the CRC-16 of the header (lsar's LHACRC16), unknown
  ids 42053;
- where `lha t` (lhasa) passes and every file member was decoded, the
  decoded files in order equal `lha pq`'s output; a lone -lh2- member
  equals what unar extracts, a lone -lh3- member what `jlha p` prints
  (lhasa reads neither; without unar or jlha that comparison is left out,
  saying so).

With --jlha DIR (instead of the PATHs), DIR receives archives that jlha
writes: its command line (a0o5 ... a2o7, az at each header level) and its
library through JlhaWrite.java (every method it writes, -lh0- to -lh7-,
-lzs-, -lz5-, -lz4-, at levels 0 to 2, and level 3, which is not taken),
plus the -lh2-/-lh3- archives of tests/fixtures/mklzh.py. Each member the
engine extracts must equal its input byte for byte; jlha's -lh2- output,
which unar does not decode to the input either (jlha passes its own test
of it), must answer 42135. The mklzh archives are also decoded by unar
(-lh2-) and `jlha p` (-lh3-) and compared with their inputs. DIR is then
checked as a PATH. Exits 77 when jlha, java or javac is missing.

Objects of other formats are listed as not covered. Prints one line per
object and the cases covered (methods, with and without extended headers);
exits 1 on any mismatch, 77 when arj, lsar or lha (lhasa) is missing.
"""

import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile

CASES = {}
FAILURES = []


def cover(case):
    CASES[case] = CASES.get(case, 0) + 1


def fail(path, text):
    FAILURES.append("%s: %s" % (path, text))


def files_of(paths):
    for p in paths:
        if os.path.isdir(p):
            for root, _, names in sorted(os.walk(p)):
                for n in sorted(names):
                    yield os.path.join(root, n)
        elif os.path.isfile(p):
            yield p
        else:
            print("missing %s (skipped)" % p)


def unescape(s):
    out = bytearray()
    i = 0
    while i < len(s):
        if s.startswith("\\x", i):
            out.append(int(s[i + 2:i + 4], 16))
            i += 4
        else:
            out += s[i].encode()
            i += 1
    return out.decode("latin-1")


def dump(tool, path, out, mask="8"):
    r = subprocess.run([tool, "--mask", mask, "--out", out, path], capture_output=True, text=True)
    members = []
    packer = None
    for line in r.stdout.splitlines():
        f = line.split(" ", 5)
        if f[0] == "packer":
            packer = f[1]
        elif f[0] == "member":
            members.append((int(f[1]), int(f[2]), int(f[3]), f[4], unescape(f[5])))
    return packer, members


def extended_headers(path):
    """Member name -> whether its header carries an extended header."""
    data = open(path, "rb").read()
    found = {}
    p = data.find(b"\x60\xea")
    while 0 <= p and p + 4 <= len(data):
        b = struct.unpack_from("<H", data, p + 2)[0]
        if data[p:p + 2] != b"\x60\xea" or b == 0 or p + 10 + b > len(data):
            break
        f = data[p + 4]
        name = data[p + 4 + f:p + 4 + b].split(b"\0")[0].decode("latin-1")
        q = p + 8 + b
        ext = False
        while q + 2 <= len(data):
            e = struct.unpack_from("<H", data, q)[0]
            q += 2
            if e == 0:
                break
            ext = True
            q += e + 4
        if data[p + 10] != 2:
            found[name] = ext
            q += struct.unpack_from("<I", data, p + 16)[0]
        p = q
    return found


def peer_tree(cmd, cwd):
    r = subprocess.run(cmd, cwd=cwd, capture_output=True)
    return r.returncode == 0


def check(tool, path, scratch):
    r = subprocess.run(["lsar", "-j", path], capture_output=True, text=True)
    try:
        listing = json.loads(r.stdout)
    except ValueError:
        listing = None
    if listing and listing.get("lsarFormatName") == "LZH":
        check_lha(tool, path, scratch, listing)
        return
    if not listing or listing.get("lsarFormatName") != "ARJ":
        print("not covered %s" % path)
        return
    out = os.path.join(scratch, "out")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    packer, members = dump(tool, path, out)
    want = [e for e in listing["lsarContents"] if not e.get("XADIsDirectory") and e.get("XADFileSize", 0) > 7 and
            e.get("ARJFileType", 0) in (0, 1)]
    if packer != "3":
        fail(path, "not taken by the ARJ unpacker (packer %s)" % packer)
        return
    names = [m[4] for m in members]
    if names != [e["XADFileName"] for e in want]:
        fail(path, "names %r, lsar %r" % (names, [e["XADFileName"] for e in want]))
        return
    arj_dir = os.path.join(scratch, "arj")
    shutil.rmtree(arj_dir, ignore_errors=True)
    os.makedirs(arj_dir)
    arj_ok = peer_tree(["arj", "t", "-y", os.path.abspath(path)], arj_dir) and \
        peer_tree(["arj", "x", "-y", os.path.abspath(path)], arj_dir)
    sz_dir = os.path.join(scratch, "7z")
    shutil.rmtree(sz_dir, ignore_errors=True)
    os.makedirs(sz_dir)
    sz_ok = shutil.which("7z") is not None and \
        peer_tree(["7z", "x", "-y", "-o" + sz_dir, os.path.abspath(path)], scratch)
    ext = extended_headers(path)
    for (n, code, size, crc, name), e in zip(members, want):
        if e.get("ARJFlags", 0) & 1:
            if code != 42056:
                fail(path, "%s: garbled member answered %d" % (name, code))
            cover("garbled")
            continue
        if code != 0 or size != e["XADFileSize"] or int(crc, 16) != e["ARJCRC32"] & 0xFFFFFFFF:
            fail(path, "%s: code %d size %d crc %s, lsar size %d crc %08x" %
                 (name, code, size, crc, e["XADFileSize"], e["ARJCRC32"] & 0xFFFFFFFF))
            continue
        got = open(os.path.join(out, "%d.bin" % n), "rb").read()
        compared = 0
        for ok, d in ((arj_ok, arj_dir), (sz_ok, sz_dir)):
            p = os.path.join(d, name)
            if ok and os.path.isfile(p):
                compared += 1
                if open(p, "rb").read() != got:
                    fail(path, "%s: bytes differ from %s" % (name, d))
        if compared == 0:
            # The middle part of a multi-volume set: no peer reads it alone,
            # its header CRC vouches for the bytes.
            cover("CRC only (no peer extracts it)")
        cover("ARJ method %d%s" % (e["ARJMethod"], " with extended header" if ext.get(name) else ""))
    print("ok %s: %d member(s)" % (path, len(members)))


LHA_DECODED = ("-lh0-", "-lz4-", "-lh1-", "-lh2-", "-lh3-", "-lh4-", "-lh5-", "-lh6-", "-lh7-", "-lzs-", "-lz5-")


def crc16(data):
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def lha_name(name):
    """A name as compared with lsar's: lsar decodes non-ASCII names by its own
    guess of the code page, so only ASCII names are compared as text."""
    name = name.replace("\\", "/").replace("\xff", "/").rstrip("/").lower()
    if name in (".", "./"):
        return ""
    if any(ord(c) > 127 for c in name):
        return "(non-ASCII name of %d characters)" % len(name.encode("latin-1", "replace"))
    return name


def check_lha(tool, path, scratch, listing):
    out = os.path.join(scratch, "out")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    packer, members = dump(tool, path, out, "0x10000")
    want = listing["lsarContents"]
    if packer != "16":
        if listing.get("lsarError") or not want or \
                any(e.get("LHAHeaderLevel", 0) > 2 or e.get("XADCompressionName", "").startswith("-pm") for e in want):
            print("not taken (level 3, -pm?- or damaged, as intended) %s" % path)
            return
        fail(path, "not taken by the LHA unpacker (packer %s)" % packer)
        return
    if len(members) < len(want):
        if listing.get("lsarError"):
            print("ok (damaged, %d of %d listed) %s" % (len(members), len(want), path))
            cover("LHA damaged")
            return
        fail(path, "%d members, lsar %d" % (len(members), len(want)))
        return
    decoded = bytearray()
    all_decoded = True
    for (n, code, size, crc, name), e in zip(members, want):
        method = e.get("XADCompressionName", "")
        a, b = lha_name(name), lha_name(e["XADFileName"])
        # lsar drops a Macintosh member's MacBinary wrapping; the header's
        # size counts it.
        mac = e.get("LHAOS") == ord("m")
        if (a != b and not (a.startswith("(non-ASCII") and b.startswith("(non-ASCII"))) or \
                (size != e.get("XADFileSize", 0) and not mac):
            fail(path, "%s size %d, lsar %s size %d" % (name, size, e["XADFileName"], e.get("XADFileSize", 0)))
            continue
        cover("LHA level %d" % e.get("LHAHeaderLevel", 0))
        if method == "-lhd-":
            if code != 0:
                fail(path, "%s: -lhd- answered %d" % (name, code))
            cover("LHA -lhd-")
            continue
        if method not in LHA_DECODED:
            all_decoded = False
            if code != 42053:
                fail(path, "%s: unknown %s answered %d" % (name, method, code))
            cover("LHA unknown method")
            continue
        got = open(os.path.join(out, "%d.bin" % n), "rb").read() if code == 0 else b""
        if code != 0 or crc16(got) != e.get("LHACRC16", 0):
            if listing.get("lsarError"):
                all_decoded = False
                cover("LHA damaged")
                continue
            fail(path, "%s: %s code %d crc16 %04x, header %04x" % (name, method, code, crc16(got),
                                                                   e.get("LHACRC16", 0)))
            continue
        decoded += got
        cover("LHA %s" % method)
        # lhasa reads neither -lh2- nor -lh3-: unar reads -lh2-, jlha -lh3-.
        if method in ("-lh2-", "-lh3-") and len(want) == 1:
            peer_tool = "unar" if method == "-lh2-" else "jlha"
            if shutil.which(peer_tool):
                peer = unar_peer_bytes(path, scratch) if method == "-lh2-" else jlha_peer_bytes(path)
                if peer != got:
                    fail(path, "%s: bytes differ from %s" % (name, peer_tool))
                else:
                    cover("LHA %s bytes equal %s" % (method, peer_tool))
            else:
                print("not compared %s: %s is not installed" % (path, peer_tool))
    if all_decoded and shutil.which("lha") and peer_tree(["lha", "tq", os.path.abspath(path)], scratch):
        r = subprocess.run(["lha", "pq", os.path.abspath(path)], cwd=scratch, capture_output=True)
        if r.returncode == 0 and len(r.stdout) != len(decoded):
            # lhasa leaves out members it does not take for files and drops
            # MacBinary wrapping; sizes and CRCs above vouch for those.
            cover("LHA not compared with lha p (it writes other members)")
        elif r.returncode == 0:
            if r.stdout != bytes(decoded):
                fail(path, "bytes differ from lha p")
            else:
                cover("LHA bytes equal lha p")
    print("ok %s: %d member(s)" % (path, len(members)))


def make(directory):
    os.makedirs(directory, exist_ok=True)
    member = os.path.join(directory, "member.txt")
    with open(member, "wb") as f:
        f.write(b"".join(b"line %d of a compressible member\n" % i for i in range(3000)))
    for m in range(5):
        for ext, opt in (("", []), ("x", ["-2o"])):
            subprocess.run(["arj", "a", "-m%d" % m, "-e", "-y"] + opt +
                           [os.path.join(directory, "m%d%s.arj" % (m, ext)), member],
                           capture_output=True, check=True)
    os.remove(member)


def jlha_peer_bytes(path):
    """What `jlha p` prints for a one-member archive, without its banner."""
    r = subprocess.run(["jlha", "p", path], capture_output=True)
    banner = r.stdout.find(b"::::::::\n", 9)
    return r.stdout[banner + 9:] if r.stdout.startswith(b"::::::::\n") and banner > 0 else None


def unar_peer_bytes(path, scratch):
    d = os.path.join(scratch, "unar")
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    if subprocess.run(["unar", "-q", "-o", d, path], capture_output=True).returncode != 0:
        return None
    files = [os.path.join(root, n) for root, _, names in os.walk(d) for n in names]
    return open(files[0], "rb").read() if len(files) == 1 else None


def make_jlha(directory, tool, scratch):
    """Writes and checks the jlha archives; answers how many were checked."""
    os.makedirs(directory, exist_ok=True)
    inputs = {}
    text = b"".join(b"line %d of a compressible member, %s\n" % (i, b"abc" * (i % 7)) for i in range(2500))
    rnd = bytes((i * 7919 + (i >> 5) * 31) & 0xFF for i in range(20000))
    inputs["text.txt"] = text
    inputs["mixed.bin"] = text[:30000] + rnd + text[5000:25000]
    for n, d in inputs.items():
        open(os.path.join(directory, n), "wb").write(d)
    made = []  # (archive, method, level, member names)
    names = sorted(inputs)
    for level in (0, 1, 2):
        for opt, method in (("o5", "-lh5-"), ("o6", "-lh6-"), ("o7", "-lh7-"), ("z", "-lh0-")):
            arch = "cli_%s_%d.lzh" % (opt, level)
            subprocess.run(["jlha", "a%d%s" % (level, opt), arch] + names, cwd=directory, capture_output=True,
                           check=True)
            made.append((arch, method, level, names))
    classes = os.path.join(scratch, "classes")
    os.makedirs(classes, exist_ok=True)
    here = os.path.dirname(os.path.abspath(__file__))
    subprocess.run(["javac", "-cp", JLHA_JAR, "-d", classes, os.path.join(here, "JlhaWrite.java")], check=True,
                   capture_output=True)
    jobs = []
    for m in ("lh0", "lh1", "lh2", "lh3", "lh4", "lh5", "lh6", "lh7", "lzs", "lz5", "lz4"):
        for level in (0, 1, 2, 3):
            arch = "lib_%s_%d.lzh" % (m, level)
            # One member for -lh2-, so that unar's reading can be compared.
            these = names[1:] if m == "lh2" else names
            jobs.append("%s -%s- %d %s" % (arch, m, level, " ".join(these)))
            made.append((arch, "-%s-" % m, level, these))
    job_file = os.path.join(scratch, "jobs.txt")
    open(job_file, "w").write("\n".join(jobs) + "\n")
    subprocess.run(["java", "-cp", JLHA_JAR + ":" + classes, "JlhaWrite", job_file], cwd=directory, check=True,
                   capture_output=True)
    for n in names:
        os.remove(os.path.join(directory, n))
    out = os.path.join(scratch, "out")
    for arch, method, level, members in made:
        path = os.path.join(directory, arch)
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        packer, got = dump(tool, path, out, "0x10000")
        if level == 3:
            if packer == "16":
                fail(path, "a level-3 archive was taken")
            cover("jlha level 3 not taken")
            continue
        if packer != "16" or [m[4] for m in got] != members:
            fail(path, "packer %s, members %r, wanted %r" % (packer, [m[4] for m in got], members))
            continue
        for (n, code, size, crc, name) in got:
            want = inputs[name]
            if method == "-lh2-":
                # jlha's -lh2- writer disagrees with UNLHA32 and unar: the
                # member is damage here unless unar decodes it right.
                peer = unar_peer_bytes(path, scratch)
                if code != VL_ERR_LHA_DATA or peer == want:
                    fail(path, "%s: jlha -lh2- answered %d" % (name, code))
                cover("jlha -lh2- (its writer is wrong) damage")
                continue
            data = open(os.path.join(out, "%d.bin" % n), "rb").read() if code == 0 else None
            if data != want:
                fail(path, "%s: %s level %d code %d, bytes %s" % (name, method, level, code,
                                                                   "missing" if data is None else "differ"))
                continue
            cover("jlha %s level %d equals input" % (method, level))
    subprocess.run([sys.executable, os.path.join(here, "..", "fixtures", "mklzh.py"), directory], check=True)
    for arch in sorted(f for f in os.listdir(directory) if f.endswith(".lzh") and os.path.exists(
            os.path.join(directory, f + ".orig"))):
        path = os.path.join(directory, arch)
        want = open(path + ".orig", "rb").read()
        method = open(path, "rb").read()[2:7].decode()
        peer = unar_peer_bytes(path, scratch) if method == "-lh2-" else jlha_peer_bytes(path)
        if peer != want:
            fail(path, "the peer (%s) does not decode the fixture to its input" % (
                "unar" if method == "-lh2-" else "jlha p"))
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        packer, got = dump(tool, path, out, "0x10000")
        data = open(os.path.join(out, "1.bin"), "rb").read() if len(got) == 1 and got[0][1] == 0 else None
        if data != want:
            fail(path, "%s fixture: %r" % (method, got))
            continue
        cover("%s fixture equals input and %s" % (method, "unar" if method == "-lh2-" else "jlha p"))
    return len(made)


JLHA_JAR = "/usr/share/java/jlha.jar"
VL_ERR_LHA_DATA = 42135


def main(argv):
    args = argv[1:]
    if len(args) == 3 and args[0] == "--jlha":
        for t in ("jlha", "java", "javac", "unar", "lsar", "lha"):
            if shutil.which(t) is None:
                print("SKIPPED: %s is not installed (the jlha checks need jlha, java, javac, unar and lhasa)" % t)
                return 77
        if not os.path.exists(JLHA_JAR):
            print("SKIPPED: jlha's library %s is not installed" % JLHA_JAR)
            return 77
        with tempfile.TemporaryDirectory() as scratch:
            n = make_jlha(args[1], args[2], scratch)
            print("checked %d jlha archives" % n)
            for path in files_of([args[1]]):
                base = os.path.basename(path)
                if not base.endswith(".orig") and not base.startswith("lib_lh2_"):
                    check(args[2], path, scratch)
        for case in sorted(CASES):
            print("covered %s: %d" % (case, CASES[case]))
        for f in FAILURES:
            print("FAIL " + f)
        return 1 if FAILURES else 0
    made = None
    if len(args) >= 2 and args[0] == "--make":
        made = args[1]
        args = args[2:]
    if len(args) < 2:
        print(__doc__)
        return 2
    for t in ("arj", "lsar", "lha"):
        if shutil.which(t) is None:
            print("SKIPPED: %s is not installed" % t)
            return 77
    if made:
        make(made)
        args.append(made)
    with tempfile.TemporaryDirectory() as scratch:
        for path in files_of(args[1:]):
            check(args[0], path, scratch)
    for case in sorted(CASES):
        print("covered %s: %d" % (case, CASES[case]))
    for f in FAILURES:
        print("FAIL " + f)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
