#!/usr/bin/env python3
"""Random pattern sets and data, matched by vpsmatch and by pyahocorasick.

usage: oracle_ahocorasick.py [--vpsmatch PATH] [--seed N] CASES

Each case makes a rule-obeying set of exact patterns (3 to 12 bytes, none
inside another, each first byte in one set) over a small alphabet, splits
it between set 1 and set 2, writes section 0 and a few data files with
some patterns planted, and runs vpsmatch over them. The expected answer of
a file: the set-2 match that ends first; without one, the set-1 match that
ends last (set 1 reports its last accepted match); "-" without any.
"""
import argparse
import os
import random
import struct
import subprocess
import sys
import tempfile

import ahocorasick

SHIFT = 0x3B


def record(pattern, name, kind=0x03, sub=0):
    stored = bytes((b + SHIFT) & 0xFF for b in pattern)
    return bytes([kind, sub, len(pattern)]) + stored + name.encode() + b"\0"


def section(set1, set2):
    body1 = b"".join(record(p, n) for p, n in set1)
    body2 = b"".join(record(p, n) for p, n in set2)
    head = struct.pack("<5I", len(set1), 20, 0, len(set2), 20 + len(body1))
    return head + body1 + body2


def make_set(rng, alphabet, count):
    pats = []
    tries = 0
    while len(pats) < count and tries < count * 50:
        tries += 1
        p = bytes(rng.choice(alphabet) for _ in range(rng.randint(3, 12)))
        if any(p in q or q in p for q in pats):
            continue
        pats.append(p)
    return pats


def automaton(pairs):
    a = ahocorasick.Automaton()
    for p, n in pairs:
        a.add_word(p.decode("latin-1"), n)
    a.make_automaton()
    return a


def expected(data, a1, a2):
    text = data.decode("latin-1")
    hits2 = sorted(a2.iter(text)) if len(a2) else []
    if hits2:
        return hits2[0][1]
    hits1 = sorted(a1.iter(text)) if len(a1) else []
    if hits1:
        return hits1[-1][1]
    return "-"


def run_case(rng, vpsmatch, work, case):
    alphabet = bytes(rng.sample(range(1, 256), rng.randint(3, 8)))
    alphabet = bytes(b for b in alphabet if b not in (0x90, 0xDD)) or b"abc"
    pats = make_set(rng, alphabet, rng.randint(2, 60))
    # Set 1 takes whole first-byte groups, so that each first byte is one run.
    firsts = sorted({p[0] for p in pats})
    one = set(rng.sample(firsts, rng.randint(1, len(firsts))))
    named = [(p, "P%d" % i) for i, p in enumerate(pats)]
    set1 = sorted([x for x in named if x[0][0] in one], key=lambda x: x[0][0])
    set2 = [x for x in named if x[0][0] not in one]
    rng.shuffle(set2)
    sec = os.path.join(work, "section0.bin")
    with open(sec, "wb") as f:
        f.write(section(set1, set2))
    a1, a2 = automaton(set1), automaton(set2)
    files, want = [], {}
    for k in range(8):
        data = bytearray(rng.choice(alphabet) for _ in range(rng.randint(0, 3000)))
        for _ in range(rng.randint(0, 3)):
            p = rng.choice(pats)
            at = rng.randint(0, len(data))
            data[at:at] = p
        path = os.path.join(work, "c%d_%d.bin" % (case, k))
        with open(path, "wb") as f:
            f.write(data)
        files.append(path)
        want[os.path.basename(path)] = expected(bytes(data), a1, a2) if data else "-"
    out = subprocess.run([vpsmatch, "--flags", "0", "--section", sec] + files,
                         capture_output=True, text=True)
    if out.returncode != 0:
        print("case %d: vpsmatch failed (%d): %s" % (case, out.returncode, out.stderr.strip()))
        return len(files), len(files)
    got = dict(line.split(" ", 1) for line in out.stdout.splitlines())
    bad = 0
    for name, w in want.items():
        g = got.get(name, "?").strip()
        if g != w:
            bad += 1
            print("case %d: %s: vpsmatch %s, ahocorasick %s" % (case, name, g, w))
    for path in files:
        os.unlink(path)
    run_case.found += sum(1 for w in want.values() if w != "-")
    return len(files), bad


run_case.found = 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vpsmatch", default=os.path.join(os.path.dirname(__file__), "../../build/bin/vpsmatch"))
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("cases", type=int)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    total = bad = 0
    with tempfile.TemporaryDirectory() as work:
        for case in range(args.cases):
            n, b = run_case(rng, args.vpsmatch, work, case)
            total += n
            bad += b
    print("oracle_ahocorasick: %d files, %d with a match" % (total, run_case.found))
    print("%d passed, %d failed" % (total - bad, bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
