#!/usr/bin/env python3
"""Reads blocks "s" and "a" of the pattern test from a second process.

usage: pattern_headers.py --hold PATTERN_HOLD [--unshare] [--seed N]
                          [--cases N] [DB.vps ...]

For every database given and for CASES random sections (duplicates, proper
prefixes, wildcards, 0xDD at index 1, a set-2 node with more than 16
children, all 256 first bytes, an empty set 2, size hints), it starts
"PATTERN_HOLD", which builds both blocks and keeps them, and reads them
with python3-sysv-ipc:
  "s": the size word, N1, N2, the builder's data address, the identifiers
       (CRC of name, type and subtype) and information entries of set 1
       in section order and of set 2 stable-sorted by first byte;
  "a": the block size from the hint, the builder's base, the used size (a
       multiple of 65536), both saved roots (own and previous address,
       child words exactly for the first bytes of the set), then every
       node reached from the roots: depth, child count, labels (ascending
       in automaton 1, insertion order in automaton 2), the set of node
       paths against the patterns' prefixes, leaf indices (the last of
       equal patterns), nodes inside the used size and packed up to its
       last node, zero behind it, and every failure link against one
       computed here (the longest suffix in automaton 2; automaton 1's
       restricted links, with none through a node with a wildcard child);
  ipcs -m lists both with their sizes and two attachments.
--unshare runs everything in an IPC namespace of its own (root only).
Exit status 0, 1 on a mismatch, 77 when the check cannot run.
"""
import argparse
import os
import random
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vpsread  # noqa: E402

SHIFT = 0x3B
WILD = 0xDD
HEADER = 2104
ROOT1, ROOT2 = 8, 1056
ROOT_WORDS = 262
DENSE = 1032
ROUND = 65536

errors = []
counts = {"nodes": 0, "leaves": 0, "links": 0}


def fail(where, text):
    errors.append(text)
    print("pattern_headers: %s: %s" % (where, text), file=sys.stderr)


def u32(b, o):
    return struct.unpack_from("<I", b, o)[0]


# --- section 0 -----------------------------------------------------------------

def parse_section(sec):
    """[(kind, sub, unshifted pattern, name)] of set 1 and of set 2."""
    sets = []
    for count_at, off_at in ((0, 4), (12, 16)):
        n, p = u32(sec, count_at), u32(sec, off_at)
        recs = []
        for _ in range(n):
            kind, sub, length = sec[p], sec[p + 1], sec[p + 2]
            pat = bytes((x - SHIFT) & 0xFF for x in sec[p + 3:p + 3 + length])
            end = sec.index(b"\0", p + 3 + length)
            recs.append((kind, sub, pat, sec[p + 3 + length:end].decode("latin-1")))
            p = end + 1
        sets.append(recs)
    return sets


def record(kind, sub, pat, name):
    return bytes([kind, sub, len(pat)]) + bytes((b + SHIFT) & 0xFF for b in pat) + name.encode() + b"\0"


def make_section(set1, set2):
    body1 = b"".join(record(*r) for r in set1)
    body2 = b"".join(record(*r) for r in set2)
    return struct.pack("<5I", len(set1), 20, 0, len(set2), 20 + len(body1)) + body1 + body2


def random_section(rng, case):
    """Set 1 grouped by first byte, set 2 in any order; what may go wrong
    in the layout is mixed in on purpose, the matching rules are not."""
    alpha = bytes(rng.sample(range(256), rng.randint(2, 12)))
    def pat(wild):
        p = bytearray(rng.choice(alpha) for _ in range(rng.randint(3, 24)))
        if wild:
            for _ in range(rng.randint(0, 3)):
                p[rng.randint(2, len(p) - 1)] = WILD
        if rng.random() < 0.1:
            p[1] = WILD                  # an ordinary byte at index 1
        return bytes(p)
    set1 = [pat(True) for _ in range(rng.randint(1, 60))]
    set2 = [pat(False) for _ in range(rng.randint(0, 80) if case % 4 else 0)]
    for s in (set1, set2):
        if s and rng.random() < 0.5:
            s.append(rng.choice(s))                      # a duplicate
        if s and rng.random() < 0.5:
            q = rng.choice(s)
            s.append(q[:rng.randint(3, len(q))])         # a prefix (or itself)
    if case % 5 == 1:
        # A set-2 node at depth 2 with 40 children: its pool node grows.
        set2 += [b"QR" + bytes([c]) + b"tail" for c in rng.sample(range(256), 40)]
    if case % 7 == 2:
        set2 += [bytes([c]) + b"xyz" for c in range(256)]    # every first byte
    set1.sort(key=lambda p: p[0])
    rng.shuffle(set2)
    kinds = (0x01, 0x02, 0x03, 0x04, 0x80, 0x98)
    r1 = [(rng.choice(kinds), rng.randint(0, 3), p, "Hdr.One.%d" % i) for i, p in enumerate(set1)]
    r2 = [(rng.choice(kinds), rng.randint(0, 3), p, "Hdr.Two.%d" % i) for i, p in enumerate(set2)]
    hint = rng.choice((0, 0, 2 << 20, 3 << 20)) if case % 3 else 0
    return make_section(r1, r2), hint


# --- block "s" -----------------------------------------------------------------

def check_s(where, data, sets, s_addr):
    set1, set2 = sets
    order2 = sorted(set2, key=lambda r: r[2][0])      # stable, as the engine's
    n1, n2 = u32(data, 0), u32(data, 4)
    if (n1, n2) != (len(set1), len(set2)):
        fail(where, '"s": N1 %d, N2 %d; the section has %d and %d' % (n1, n2, len(set1), len(set2)))
        return
    if len(data) != 13 + 8 * (n1 + n2):
        fail(where, '"s": %d data bytes for %d records' % (len(data), n1 + n2))
        return
    if u32(data, 8) != s_addr:
        fail(where, '"s": data address %08X, the holder has it at %08X' % (u32(data, 8), s_addr))
    if data[12] != 0:
        fail(where, '"s": byte 12 is %d' % data[12])
    at = 13
    for label, recs in (("set 1", set1), ("set 2", order2)):
        ids = data[at:at + 4 * len(recs)]
        info = data[at + 4 * len(recs):at + 8 * len(recs)]
        for i, (kind, sub, p, name) in enumerate(recs):
            want = vpsread.ident(name, kind, sub)
            if u32(ids, 4 * i) != want:
                fail(where, '"s": %s index %d: identifier %08X, %s gives %08X' %
                     (label, i, u32(ids, 4 * i), name, want))
            if info[4 * i:4 * i + 4] != bytes([kind, sub, len(p), 0]):
                fail(where, '"s": %s index %d: information %s' % (label, i, info[4 * i:4 * i + 4].hex()))
        at += 8 * len(recs)


# --- block "a" -----------------------------------------------------------------

class Trie:
    """The nodes of one automaton as stored: offset -> node."""

    def __init__(self, where, data, base, used, root_at, root_addr, wild):
        self.where, self.data, self.base, self.used = where, data, base, used
        self.wild = wild
        self.nodes = {}       # offset -> dict(path, depth, count, index, fail, children, size)
        self.by_path = {}
        self.ok = True
        root = struct.unpack_from("<%dI" % ROOT_WORDS, data, root_at)
        self.root = root
        self.root_addr = root_addr
        stack = []
        for b in range(256):
            if root[2 + b]:
                stack.append((root[2 + b] - base, bytes([b])))
        while stack and self.ok:
            off, path = stack.pop()
            self.read(off, path, stack)

    def bad(self, text):
        fail(self.where, text)
        self.ok = False

    def read(self, off, path, stack):
        data = self.data
        if off in self.nodes:
            return self.bad("node %#x is reached twice (%r, %r)" % (off, self.nodes[off]["path"], path))
        if off < HEADER or off + 12 > self.used:
            return self.bad("node %r at %#x lies outside [2104, %#x)" % (path, off, self.used))
        w0, link = u32(data, off), u32(data, off + 4)
        node = {"path": path, "count": w0 & 0xFF, "depth": (w0 >> 8) & 0xFF, "index": w0 >> 16,
                "fail": link, "children": []}
        if len(path) == 1:
            if off + DENSE > self.used:
                return self.bad("dense node %r ends past the used size" % path)
            node["size"] = DENSE
            for b in range(256):
                w = u32(data, off + 8 + 4 * b)
                if w:
                    node["children"].append((b, w - self.base))
            if node["count"] != len(node["children"]) & 0xFF:
                self.bad("node %r: child count %d, %d children" % (path, node["count"], len(node["children"])))
        elif node["count"] == 0:
            node["size"] = 12
            if u32(data, off + 8):
                self.bad("leaf %r: its third word is not 0" % path)
        else:
            node["size"] = 8 + 4 * node["count"]
            if off + node["size"] > self.used:
                return self.bad("sparse node %r ends past the used size" % path)
            for k in range(node["count"]):
                w = u32(data, off + 8 + 4 * k)
                node["children"].append((w >> 24, w & 0xFFFFFF))
        if node["depth"] != len(path):
            self.bad("node %r: depth %d" % (path, node["depth"]))
        labels = [b for b, _ in node["children"]]
        if len(set(labels)) != len(labels):
            self.bad("node %r: a label twice among %r" % (path, labels))
        self.nodes[off] = node
        self.by_path[path] = off
        for b, coff in node["children"]:
            stack.append((coff, path + bytes([b])))


def expected_links(trie, patterns, restricted):
    """Path -> the path of its failure link ('' the root, None no link)."""
    paths = set()
    for p in patterns:
        for k in range(1, len(p) + 1):
            paths.add(p[:k])
    link = {}
    for p in sorted(paths, key=len):
        if len(p) == 1:
            link[p] = b""
            continue
        parent, b = p[:-1], p[-1]
        if not restricted:
            f = link[parent]
            while f + bytes([b]) not in paths and f != b"":
                f = link[f]
            link[p] = f + bytes([b]) if f + bytes([b]) in paths else b""
            continue
        # Automaton 1: a node with a wildcard child (at depth 1 a child
        # 0xDD, deeper the wildcard label) gives its children no link, nor
        # does a parent without one; the walk stops at a wildcard child.
        if link.get(parent) is None or parent + bytes([WILD]) in paths:
            link[p] = None
            continue
        f = link[parent]
        target = None
        while True:
            if f == b"":
                target = bytes([b]) if bytes([b]) in paths else b""
                break
            has_b = f + bytes([b]) in paths
            has_wild = len(f) >= 2 and f + bytes([WILD]) in paths
            if has_wild:
                break
            if has_b:
                target = f + bytes([b])
                break
            f = link[f]
            if f is None:
                break
        link[p] = target
    return link


def check_tree(where, label, trie, patterns, restricted, alphabetical):
    if not trie.ok:
        return
    # Every prefix of a pattern is a node and nothing else is.
    want = set()
    for p in patterns:
        for k in range(1, len(p) + 1):
            want.add(p[:k])
    have = set(trie.by_path)
    if have != want:
        extra, missing = sorted(have - want)[:3], sorted(want - have)[:3]
        fail(where, "%s: node paths differ: extra %r, missing %r" % (label, extra, missing))
        return
    # Leaves: the patterns no other one extends, with the index of the last
    # equal record.
    last = {}
    for i, p in enumerate(patterns):
        last[p] = i
    first_seen = {}
    for i, p in enumerate(patterns):
        for k in range(1, len(p) + 1):
            first_seen.setdefault(p[:k], i)
    for off, n in trie.nodes.items():
        path = n["path"]
        counts["nodes"] += 1
        counts["leaves"] += not n["children"]
        if not n["children"]:
            if path not in last:
                fail(where, "%s: leaf %r is no pattern" % (label, path))
            elif n["index"] != last[path]:
                fail(where, "%s: leaf %r has index %d, the last such record is %d" %
                     (label, path, n["index"], last[path]))
        labels = [b for b, _ in n["children"]]
        if len(path) >= 2:
            if alphabetical:
                good = labels == sorted(labels)
            else:
                good = labels == sorted(labels, key=lambda b: first_seen[path + bytes([b])])
            if not good:
                fail(where, "%s: node %r: children in the order %r" % (label, path, labels))
    # Failure links.
    links = expected_links(trie, patterns, restricted)
    for off, n in trie.nodes.items():
        w = links[n["path"]]
        counts["links"] += w is not None
        want_addr = 0 if w is None else trie.root_addr if w == b"" else trie.base + trie.by_path[w]
        if n["fail"] != want_addr:
            got = n["fail"]
            name = "none" if got == 0 else "root" if got == trie.root_addr else \
                repr(trie.nodes.get(got - trie.base, {}).get("path", "%08X" % got))
            fail(where, "%s: node %r links to %s, expected %s" %
                 (label, n["path"], name, "none" if w is None else "root" if w == b"" else repr(w)))


def check_root(where, label, data, at, root_addr, patterns, base, used):
    root = struct.unpack_from("<%dI" % ROOT_WORDS, data, at)
    if not patterns:
        if any(root):
            fail(where, "%s: the saved root of an empty set is not all zero" % label)
        return False
    firsts = set(p[0] for p in patterns)
    if root[0] & 0xFFFF != len(firsts) & 0xFF:
        fail(where, "%s: root word 0 is %08X for %d first bytes" % (label, root[0], len(firsts)))
    if root[1] != 0:
        fail(where, "%s: the root has a failure link %08X" % (label, root[1]))
    for b in range(256):
        w = root[2 + b]
        if (w != 0) != (b in firsts):
            fail(where, "%s: root child %02X is %08X" % (label, b, w))
        elif w and not base + HEADER <= w <= base + used - DENSE:
            fail(where, "%s: root child %02X at %08X is outside the arena" % (label, b, w))
    own, arena, _info, prev = root[258:262]
    if own != root_addr:
        fail(where, "%s: saved own address %08X, the holder's root is at %08X" % (label, own, root_addr))
    if prev != own:
        fail(where, "%s: previous root address %08X, own %08X" % (label, prev, own))
    if arena == 0:
        fail(where, "%s: no arena object" % label)
    return True


def check_a(where, data, sets, a_addr, roots, hint):
    set1, set2 = sets
    size = hint + 256 if hint else (1048576 if not set2 else 10485760)
    if len(data) != size:
        fail(where, '"a": %d data bytes, the hint %d asks for %d' % (len(data), hint, size))
    base, used = u32(data, 0), u32(data, 4)
    if base != a_addr:
        fail(where, '"a": base %08X, the holder has the data at %08X' % (base, a_addr))
    if used < HEADER + DENSE or used > len(data) or (used % ROUND and used != len(data)):
        fail(where, '"a": used size %#x in %#x bytes' % (used, len(data)))
        return
    pats1 = [r[2] for r in set1]
    pats2 = [r[2] for r in sorted(set2, key=lambda r: r[2][0])]
    ends = [HEADER]
    cover = []
    for label, at, root_addr, pats, restricted in (("automaton 1", ROOT1, roots[0], pats1, True),
                                                    ("automaton 2", ROOT2, roots[1], pats2, False)):
        if not check_root(where, label, data, at, root_addr, pats, base, used):
            continue
        trie = Trie(where, data, base, used, at, root_addr, restricted)
        check_tree(where, label, trie, pats, restricted, restricted)
        for off, n in trie.nodes.items():
            cover.append((off, off + n["size"]))
    cover.sort()
    for (a0, a1), (b0, b1) in zip(cover, cover[1:]):
        if b0 < a1:
            fail(where, '"a": nodes at %#x and %#x overlap' % (a0, b0))
            break
    # The nodes are packed from 2104 on, then zero up to the block's end.
    pos = HEADER
    for a0, a1 in cover:
        if a0 != pos:
            fail(where, '"a": a gap of %d bytes at %#x' % (a0 - pos, pos))
            break
        pos = a1
    ends.append(pos)
    end = max(ends)
    want_used = min((end & ~(ROUND - 1)) + ROUND, len(data))
    if used != want_used:
        fail(where, '"a": used size %#x, the last node ends at %#x' % (used, end))
    if data[end:].count(0) != len(data) - end:
        fail(where, '"a": bytes behind the last node (%#x) are not zero' % end)


# --- one holder ------------------------------------------------------------------

def ipcs_segments():
    out = subprocess.run(["ipcs", "-m"], capture_output=True, text=True).stdout
    segs = {}
    for line in out.splitlines():
        f = line.split()
        if len(f) >= 6 and f[0].startswith("0x"):
            segs[int(f[0], 16)] = (int(f[4]), int(f[5]))
    return segs


def check_held(holder_cmd, where, sets, hint):
    import sysv_ipc

    holder = subprocess.Popen(holder_cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        line = holder.stdout.readline().split()
        if len(line) != 6 or line[0] != "ready":
            fail(where, "the holder did not get ready: %r" % line)
            return
        keydir = line[1]
        s_addr, a_addr, r1, r2 = (int(x, 16) for x in line[2:])
        key_file = os.path.join(keydir, "400.vps")
        segs = ipcs_segments()
        blocks = {}
        for letter in "sa":
            key = sysv_ipc.ftok(key_file, ord(letter), silence_warning=True)
            try:
                shm = sysv_ipc.SharedMemory(key)
            except sysv_ipc.ExistentialError:
                fail(where, 'block "%s" does not exist' % letter)
                return
            raw = shm.read()
            if u32(raw, 0) != len(raw):
                fail(where, '"%s": size word %d, segment %d bytes' % (letter, u32(raw, 0), len(raw)))
            if shm.number_attached < 2:
                fail(where, '"%s": %d attachments while the holder and this reader hold it' %
                     (letter, shm.number_attached))
            if segs.get(key & 0xFFFFFFFF, (None,))[0] != len(raw):
                fail(where, '"%s": ipcs -m shows %r for %d bytes' % (letter, segs.get(key & 0xFFFFFFFF), len(raw)))
            blocks[letter] = raw[4:]
            shm.detach()
        check_s(where, blocks["s"], sets, s_addr)
        check_a(where, blocks["a"], sets, a_addr, (r1, r2), hint)
    finally:
        holder.stdin.close()
        holder.wait(timeout=60)
    if holder.returncode != 0:
        fail(where, "the holder exited with %d" % holder.returncode)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--hold", required=True)
    ap.add_argument("--unshare", action="store_true")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--cases", type=int, default=30)
    ap.add_argument("dbs", nargs="*")
    args = ap.parse_args()
    if args.unshare and os.environ.get("PATTERN_HEADERS_UNSHARED") != "1":
        if os.geteuid() != 0:
            print("skip: needs root for an IPC namespace of its own")
            return 77
        env = dict(os.environ, PATTERN_HEADERS_UNSHARED="1")
        return subprocess.call(["unshare", "--ipc", sys.executable] + sys.argv, env=env)
    try:
        import sysv_ipc  # noqa: F401
    except ImportError:
        print("skip: python3-sysv-ipc is missing")
        return 77
    import tempfile
    checked = 0
    for db in args.dbs:
        vps = vpsread.Vps(open(db, "rb").read())
        check_held([args.hold, db], db, parse_section(vps.sections[0]), vps.hint)
        checked += 1
    rng = random.Random(args.seed)
    with tempfile.TemporaryDirectory() as work:
        sec = os.path.join(work, "section0.bin")
        for case in range(args.cases):
            data, hint = random_section(rng, case)
            with open(sec, "wb") as f:
                f.write(data)
            cmd = [args.hold, "--section", sec] + (["--hint", str(hint)] if hint else [])
            check_held(cmd, "case %d" % case, parse_section(data), hint)
            checked += 1
    print("pattern_headers: %d databases, %d nodes (%d leaves, %d with a link), %d mismatches" %
          (checked, counts["nodes"], counts["leaves"], counts["links"], len(errors)))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
