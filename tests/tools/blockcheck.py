#!/usr/bin/env python3
"""Checks the engine's shared database blocks from outside the engine.

  blockcheck.py --probe VPSPROBE [--unshare] DIR
      Starts "VPSPROBE hold DIR", which builds the blocks d u v r f t i e n
      from DIR/400.vps, and reads every block back with python3-sysv-ipc
      from this (second) process: each must equal the layout computed here
      from the file's sections (read by vpsread.py), with mode 0644 and the
      holder's owner; ipcs -m must list it with its size and an attachment.
      --unshare first enters an IPC namespace of its own (root only).

  blockcheck.py --probe VPSPROBE --names FILE --source SOURCE
      "VPSPROBE names FILE" must list the identifiers of every pattern and
      routine name of SOURCE in the order of Python's sort.

  blockcheck.py --probe VPSPROBE --broken VALID OUTDIR EXPECTED [--valgrind]
      Makes the damaged files of vpsmut.py from VALID into OUTDIR and checks
      that "VPSPROBE load" answers each with the code EXPECTED lists for it
      (every file made must be listed); with --valgrind each run is under
      valgrind's memcheck and any report fails.

  blockcheck.py --sections FILE DIR
      Writes each present section of FILE, as vpsread.py reads it, to
      DIR/section<i>.bin (for the reader's unit test).

Exit status 0 on success, 1 on a mismatch, 77 when the check cannot run.
"""
import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vpsread  # noqa: E402

SPARE = 256
errors = []


def fail(text):
    errors.append(text)
    print("blockcheck: " + text, file=sys.stderr)


def strings(section):
    """The strings of a string or keyed list, walked by its count."""
    if section is None:
        return []
    n = struct.unpack_from("<I", section, 0)[0]
    out, p = [], 4
    for _ in range(n):
        end = section.index(b"\0", p)
        out.append(section[p:end])
        p = end + 1
    return out


def keyed_block(section):
    data = b""
    for s in strings(section):
        eq = s.find(b"=")
        if eq <= 0:
            continue
        data += s[:eq] + b"\0" + s[eq + 1:] + b"\0"
    return data + b"\0"


def list_block(section):
    return b"".join(s + b"\0" for s in strings(section) if s) + b"\0"


def source_ids(src):
    recs = set()
    for _set, kind, sub, _bytes, name in src.patterns:
        recs.add((name[:29], kind, sub))
    for r in src.routines:
        for t, sub, name in r["names"]:
            recs.add((name[:29], t, sub))
    return sorted((vpsread.ident(n, t, s), n) for n, t, s in recs)


def check_names(probe, path, source):
    src = vpsread.Src(source)
    want = source_ids(src)
    out = subprocess.run([probe, "names", path], capture_output=True, text=True, encoding="latin-1")
    if out.returncode != 0:
        fail("vpsprobe names failed: %s" % out.stderr.strip())
        return
    have = []
    for line in out.stdout.splitlines():
        ident, _, name = line.partition(" ")
        have.append((int(ident, 16), name))
    if [i for i, _ in have] != [i for i, _ in want]:
        fail("identifier order %s, Python's sort gives %s" %
             (["%08X" % i for i, _ in have], ["%08X" % i for i, _ in want]))
    if have != want:
        fail("names differ: %r / %r" % (have, want))


def ipcs_segments():
    """key -> (bytes, nattch) from ipcs -m."""
    out = subprocess.run(["ipcs", "-m"], capture_output=True, text=True).stdout
    segs = {}
    for line in out.splitlines():
        f = line.split()
        if len(f) >= 6 and f[0].startswith("0x"):
            segs[int(f[0], 16)] = (int(f[4]), int(f[5]))
    return segs


def expected_blocks(vps, tempdir):
    s = vps.sections
    blocks = {
        "d": keyed_block(s[5]),
        "u": keyed_block(s[4]),
        "v": keyed_block(s[8]),
        "r": keyed_block(s[9]),
        "f": list_block(s[6]),
        "t": list_block(s[7]),
        "i": s[3] or b"",
    }
    return blocks


def check_e(data, vps, tempdir):
    files = dict((n, c) for n, c in vps.datafiles)
    pairs, p = [], 0
    while p < len(data) and data[p] != 0:
        end = data.index(b"\0", p)
        name = data[p:end]
        pend = data.index(b"\0", end + 1)
        pairs.append((name.decode("latin-1"), data[end + 1:pend].decode("latin-1")))
        p = pend + 1
    if data[p:] != b"\0" * (len(data) - p) or len(data) - p < 16:
        fail('"e": the pairs are not followed by at least 16 zero bytes')
    want = 16 + sum(len(n) + 1 + len(q) + 1 for n, q in pairs)
    if len(data) != want:
        fail('"e": %d data bytes, the pairs need %d' % (len(data), want))
    if [n for n, _ in pairs] != sorted(n for n, _ in pairs):
        fail('"e": pairs not in byte order of the names')
    if set(n for n, _ in pairs) != set(files):
        fail('"e": names %r, the file carries %r' % ([n for n, _ in pairs], sorted(files)))
    for name, path in pairs:
        if os.path.dirname(path) != tempdir:
            fail('"e": %s is written outside the temporary directory' % path)
            continue
        st = os.lstat(path)
        if (st.st_mode & 0o7777) != 0o644:
            fail('"e": %s has mode %o' % (path, st.st_mode & 0o7777))
        if open(path, "rb").read() != files.get(name):
            fail('"e": %s differs from the data file %s' % (path, name))


def check_n(data, vps):
    count, spare = struct.unpack_from("<II", data, 0)
    recs = set((n[:29], t, sub, extra) for n, t, sub, extra in vps.records())
    if count != len(recs):
        fail('"n": count %d, the file names %d records' % (count, len(recs)))
    if spare != SPARE:
        fail('"n": spare %d' % spare)
    if len(data) != 8 + 40 * (count + SPARE):
        fail('"n": %d data bytes, not 10248 + 40 x %d' % (len(data), count))
    ids = []
    for k in range(count):
        rec = data[8 + 40 * k: 48 + 40 * k]
        ident = struct.unpack_from("<I", rec, 0)[0]
        info = rec[4:]
        if ident != (~vpsread.zlib.crc32(info, ~vpsread.CRC_INIT & 0xFFFFFFFF)) & 0xFFFFFFFF:
            fail('"n": record %d: identifier %08X is not the CRC of its 36 bytes' % (k, ident))
        ids.append(ident)
        name = info[:30].split(b"\0")[0].decode("latin-1")
        tw, extra = struct.unpack_from("<HI", info, 30)
        if (name, tw & 0xFF, tw >> 8, extra) not in recs:
            fail('"n": record %r is not in the file' % name)
    if ids != sorted(ids):
        fail('"n": records not sorted by identifier')
    if data[8 + 40 * count:] != b"\0" * (40 * SPARE):
        fail('"n": spare places are not empty')


def check_hold(probe, directory):
    import sysv_ipc

    path = os.path.join(directory, "400.vps")
    vps = vpsread.Vps(open(path, "rb").read())
    holder = subprocess.Popen([probe, "hold", directory], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    try:
        line = holder.stdout.readline().split()
        if len(line) != 2 or line[0] != "ready":
            fail("the holder did not get ready")
            return
        tempdir = line[1]
        blocks = expected_blocks(vps, tempdir)
        segs = ipcs_segments()
        for letter in "duvrftien":
            key = sysv_ipc.ftok(path, ord(letter), silence_warning=True)
            try:
                shm = sysv_ipc.SharedMemory(key)
            except sysv_ipc.ExistentialError:
                fail('block "%s" does not exist' % letter)
                continue
            raw = shm.read()
            size = struct.unpack_from("<I", raw, 0)[0]
            if size != len(raw):
                fail('"%s": size word %d, segment %d bytes' % (letter, size, len(raw)))
            data = raw[4:size]
            if (shm.mode & 0o777) != 0o644:
                fail('"%s": mode %o' % (letter, shm.mode & 0o777))
            if shm.uid != os.geteuid() or shm.cuid != os.geteuid():
                fail('"%s": owner %d, creator %d' % (letter, shm.uid, shm.cuid))
            if shm.number_attached < 2:
                fail('"%s": %d attachments while the holder and this check hold it' %
                     (letter, shm.number_attached))
            if segs.get(key & 0xFFFFFFFF, (None,))[0] != len(raw):
                fail('"%s": ipcs -m shows %r' % (letter, segs.get(key & 0xFFFFFFFF)))
            if letter in blocks:
                if data != blocks[letter]:
                    fail('"%s": block %r, expected %r' % (letter, data[:80], blocks[letter][:80]))
            elif letter == "e":
                check_e(data, vps, tempdir)
            else:
                check_n(data, vps)
            shm.detach()
    finally:
        holder.stdin.close()
        holder.wait(timeout=30)
    if holder.returncode != 0:
        fail("the holder exited with %d" % holder.returncode)


def check_broken(probe, valid, outdir, expected, valgrind):
    tools = os.path.dirname(os.path.abspath(__file__))
    if subprocess.call([sys.executable, os.path.join(tools, "vpsmut.py"), valid, outdir]) != 0:
        fail("vpsmut.py failed")
        return
    want = {}
    for line in open(expected):
        line = line.split("#", 1)[0].split()
        if line:
            want[line[0]] = int(line[1])
    made = sorted(f for f in os.listdir(outdir) if f.endswith(".vps"))
    for name in made:
        if name not in want:
            fail("%s: no code listed in %s" % (name, expected))
            continue
        cmd = [probe, "load", os.path.join(outdir, name)]
        if valgrind:
            cmd = ["valgrind", "-q", "--error-exitcode=99", "--leak-check=no"] + cmd
        out = subprocess.run(cmd, capture_output=True, text=True)
        if out.returncode != 0:
            fail("%s: the probe exited with %d: %s" % (name, out.returncode, out.stderr.strip()))
            continue
        code = int(out.stdout.split()[0])
        if code != want[name]:
            fail("%s: answered %d, listed %d" % (name, code, want[name]))
    for name in want:
        if name not in made:
            fail("%s is listed but vpsmut.py did not make it" % name)


def write_sections(path, directory):
    vps = vpsread.Vps(open(path, "rb").read())
    for i, s in enumerate(vps.sections):
        if s is not None:
            with open(os.path.join(directory, "section%d.bin" % i), "wb") as f:
                f.write(s)


def main(argv):
    args = argv[1:]
    if args[:1] == ["--sections"] and len(args) == 3:
        write_sections(args[1], args[2])
        return 0
    if len(args) < 3 or args[0] != "--probe":
        print(__doc__.strip(), file=sys.stderr)
        return 2
    probe = args[1]
    rest = args[2:]
    if rest[0] == "--broken":
        check_broken(probe, rest[1], rest[2], rest[3], "--valgrind" in rest)
    elif rest[0] == "--names":
        check_names(probe, rest[1], rest[rest.index("--source") + 1])
    else:
        if rest[0] == "--unshare":
            if os.environ.get("BLOCKCHECK_UNSHARED") != "1":
                if os.geteuid() != 0:
                    print("skip: needs root for an IPC namespace of its own")
                    return 77
                env = dict(os.environ, BLOCKCHECK_UNSHARED="1")
                return subprocess.call(["unshare", "--ipc", sys.executable] + argv, env=env)
            rest = rest[1:]
        try:
            import sysv_ipc  # noqa: F401
        except ImportError:
            print("skip: python3-sysv-ipc is missing")
            return 77
        check_hold(probe, rest[0])
    if errors:
        return 1
    print("blockcheck: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
