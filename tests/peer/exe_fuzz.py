#!/usr/bin/env python3
"""Mutations of the packed programs of tests/fixtures/mkexe.py through unpack_dump.

    exe_fuzz.py UNPACK_DUMP [ROUNDS]

Every decoder is reached behind its stub (the stub, the header and the entry
point are kept; the packed bytes are flipped, cut short or cut at random), so
a sanitizer build shows any read outside the mapped bytes. Each object must
list "[Exec]" with an answer of 0 or 42054 and a size within the output cap;
the tool must exit normally. Exit 0 when all do.
"""

import os
import random
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fixtures"))
import mkexe  # noqa: E402

CAP = 0x100000 + 65535 * 4 + 48


def mutate(rng, packed, keep):
    b = bytearray(packed)
    how = rng.randrange(4)
    if how == 0:
        for _ in range(rng.randrange(1, 16)):
            i = rng.randrange(keep, len(b))
            b[i] = rng.getrandbits(8)
    elif how == 1:
        b = b[:rng.randrange(keep, len(b))]
    elif how == 2:
        i = rng.randrange(keep, len(b))
        b[i:] = bytes([rng.choice((0, 0xFF))]) * (len(b) - i)
    else:
        i = rng.randrange(keep, len(b))
        b[i:i + 8] = bytes(rng.getrandbits(8) for _ in range(8))
    return bytes(b)


def main(argv):
    tool = argv[1]
    rounds = int(argv[2]) if len(argv) > 2 else 40
    rng = random.Random(6)
    work = tempfile.mkdtemp(prefix="exe_fuzz.")
    cases = mkexe.all_cases(b"")
    bad = 0
    total = 0
    for r in range(rounds):
        paths = []
        for name, (packed, _) in sorted(cases.items()):
            keep = 0x20 if packed[:2] == b"MZ" else 0x14
            path = os.path.join(work, "%s.%d.bin" % (name, r))
            with open(path, "wb") as f:
                f.write(mutate(rng, packed, keep))
            paths.append(path)
        proc = subprocess.run([tool] + paths, capture_output=True, text=True, check=False)
        if proc.returncode != 0:
            print("unpack_dump exited %d on round %d\n%s" % (proc.returncode, r, proc.stderr[-3000:]))
            return 1
        for line in proc.stdout.splitlines():
            if line.startswith("member "):
                total += 1
                _, _, code, size, _, name = line.split()
                if name != "[Exec]" or code not in ("0", "42054") or int(size) > CAP:
                    print("bad: " + line)
                    bad += 1
        for p in paths:
            os.remove(p)
    os.rmdir(work)
    print("%d mutated programs, %d bad" % (total, bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
