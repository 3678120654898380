#!/usr/bin/env python3
"""Random wildcard sets and data, matched by vpsmatch and by yara.

usage: oracle_yara.py [--vpsmatch PATH] [--seed N] CASES

Each case makes a rule-obeying set over a small alphabet: set 1 with
wildcards (not at index 0 or 1, at most 8 a pattern), set 2 exact, no
pattern inside another of its set (a wildcard matches anything there), no
0x90 anywhere (yara does not skip it). It writes section 0 and a few data
files with planted patterns, some with their wildcards filled by 0xDD, some
cut short or with one byte changed, and runs vpsmatch over them. Every
pattern is also a yara rule (a hex string, wildcards as ??). Per file the
two must agree on found / not found, and the virus vpsmatch names must be
one of the rules yara matched in that file.
"""
import argparse
import os
import random
import struct
import subprocess
import sys
import tempfile

SHIFT = 0x3B
WILD = 0xDD
NOP = 0x90


def record(pattern, name, kind=0x03, sub=0):
    stored = bytes(((WILD if b < 0 else b) + SHIFT) & 0xFF for b in pattern)
    return bytes([kind, sub, len(pattern)]) + stored + name.encode() + b"\0"


def section(set1, set2):
    body1 = b"".join(record(p, n) for p, n in set1)
    body2 = b"".join(record(p, n) for p, n in set2)
    head = struct.pack("<5I", len(set1), 20, 0, len(set2), 20 + len(body1))
    return head + body1 + body2


def inside(q, r):
    """q occurs in r at some offset (equal, a prefix, or an infix); -1 is ??."""
    return any(all(a == b or a < 0 or b < 0 for a, b in zip(q, r[o:o + len(q)]))
               for o in range(len(r) - len(q) + 1))


def make_set(rng, alphabet, count, wild):
    pats = []
    tries = 0
    while len(pats) < count and tries < count * 60:
        tries += 1
        n = rng.randint(rng.choice((3, 6)), rng.choice((8, 16, 40)))
        p = [rng.choice(alphabet) for _ in range(n)]
        if wild:
            # A literal 0xDD at index 2 or later would be a wildcard.
            p = p[:2] + [x if x != WILD else -1 for x in p[2:]]
            for _ in range(rng.choice((0, 1, 2, 3, 4, 8))):
                if n > 2 and sum(1 for x in p if x < 0) < 8:
                    p[rng.randint(2, n - 1)] = -1
            if sum(1 for x in p if x < 0) > 8:
                continue
        if any(inside(p, q) or inside(q, p) for q in pats):
            continue
        pats.append(p)
    return pats


def yara_source(named):
    rules = []
    for p, name in named:
        hexs = " ".join("??" if b < 0 else "%02X" % b for b in p)
        rules.append("rule %s { strings: $p = { %s } condition: $p }" % (name, hexs))
    return "\n".join(rules)


def fill(rng, p, alphabet):
    """An instance of p: wildcards by random bytes, now and then by 0xDD."""
    dd = rng.random() < 0.3
    return bytes((WILD if dd else rng.choice(alphabet)) if b < 0 else b for b in p)


def make_data(rng, pats, alphabet, background):
    data = bytearray(rng.choice(background) for _ in range(rng.randint(0, 3000)))
    for _ in range(rng.choice((0, 0, 1, 1, 2, 3))):
        p = fill(rng, rng.choice(pats), alphabet)
        how = rng.random()
        if how < 0.2:
            p = p[:rng.randint(1, len(p) - 1)]          # a partial match
        elif how < 0.35:
            k = rng.randrange(len(p))
            p = p[:k] + bytes([rng.choice(alphabet)]) + p[k + 1:]
        at = rng.randint(0, len(data))
        data[at:at] = p
    if rng.random() < 0.2:
        # Overlapping instances: one planted inside another's bytes.
        p, q = fill(rng, rng.choice(pats), alphabet), fill(rng, rng.choice(pats), alphabet)
        k = rng.randint(0, len(p))
        data += p[:k] + q + p[k:]
    return bytes(data)


def run_case(rng, yara, vpsmatch, work, case, stats):
    alphabet = [b for b in rng.sample(range(256), rng.randint(2, 8)) if b != NOP]
    if rng.random() < 0.5 and WILD not in alphabet:
        alphabet.append(WILD)
    if len(alphabet) < 2:
        alphabet = [0x41, 0x42, WILD]
    pats1 = make_set(rng, alphabet, rng.randint(1, 40), True)
    # A third of the cases without set 2, which would hide set 1's finds.
    pats2 = make_set(rng, alphabet, rng.randint(1, 40), False) if case % 3 else []
    named1 = [(p, "W%d" % i) for i, p in enumerate(pats1)]
    named2 = [(p, "X%d" % i) for i, p in enumerate(pats2)]
    # Set 1 comes grouped by its first byte.
    set1 = sorted(named1, key=lambda x: x[0][0])
    set2 = list(named2)
    rng.shuffle(set2)
    sec = os.path.join(work, "section0.bin")
    with open(sec, "wb") as f:
        f.write(section(set1, set2))
    rules = yara.compile(source=yara_source(named1 + named2))
    allpats = pats1 + pats2
    # Background bytes mostly from a wider alphabet, so that chance matches
    # do not find every file.
    others = [b for b in range(256) if b not in alphabet and b != NOP]
    background = alphabet + rng.sample(others, rng.choice((0, 32, 96, 200)))
    files, want = [], {}
    for k in range(8):
        data = make_data(rng, allpats, alphabet, background)
        path = os.path.join(work, "y%d_%d.bin" % (case, k))
        with open(path, "wb") as f:
            f.write(data)
        files.append(path)
        want[os.path.basename(path)] = set(m.rule for m in rules.match(data=data)) if data else set()
    out = subprocess.run([vpsmatch, "--flags", "0", "--section", sec] + files, capture_output=True, text=True)
    for path in files:
        os.unlink(path)
    if out.returncode != 0:
        print("case %d: vpsmatch failed (%d): %s" % (case, out.returncode, out.stderr.strip()))
        return len(files), len(files)
    got = dict(line.split(" ", 1) for line in out.stdout.splitlines())
    bad = 0
    for name, hits in sorted(want.items()):
        g = got.get(name, "?").strip()
        if (g != "-") != bool(hits) or (g != "-" and g not in hits):
            bad += 1
            print("case %d: %s: vpsmatch %s, yara %s" % (case, name, g, sorted(hits) or "-"))
        stats["found"] += g != "-"
        stats["multi"] += len(hits) > 1
        stats["set1"] += g.startswith("W")
    return len(files), bad


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vpsmatch", default=os.path.join(os.path.dirname(__file__), "../../build/bin/vpsmatch"))
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("cases", type=int)
    args = ap.parse_args()
    try:
        import yara
    except ImportError:
        print("skip: python3-yara is missing")
        return 77
    rng = random.Random(args.seed)
    total = bad = 0
    stats = {"found": 0, "multi": 0, "set1": 0}
    with tempfile.TemporaryDirectory() as work:
        for case in range(args.cases):
            n, b = run_case(rng, yara, args.vpsmatch, work, case, stats)
            total += n
            bad += b
    print("oracle_yara: %d files, %d with a find (%d from set 1), %d with several rules" %
          (total, stats["found"], stats["set1"], stats["multi"]))
    print("%d passed, %d failed" % (total - bad, bad))
    return 1 if bad or not stats["set1"] else 0


if __name__ == "__main__":
    sys.exit(main())
