#!/usr/bin/env python3
"""Every occurrence of every pattern in every input, by pyahocorasick.

usage: ahocorasick_matches.py IN OUT

IN holds groups of lines: "S" starts a pattern set, "P HEX" adds a pattern
(its number is its place in the set, from 0), "D HEX" is an input matched
against the current set. OUT gets one line per input: "M" followed by
" END:NUMBER" for each occurrence, END being the offset of its last byte.
Exit 77 when pyahocorasick is not installed.
"""
import sys

try:
    import ahocorasick
except ImportError:
    print("python3-ahocorasick is not installed")
    sys.exit(77)


def main():
    src, dst = sys.argv[1], sys.argv[2]
    patterns = []
    automaton = None
    out = []
    for line in open(src):
        line = line.rstrip("\n")
        if line == "S":
            patterns = []
            automaton = None
        elif line.startswith("P "):
            patterns.append(bytes.fromhex(line[2:]).decode("latin-1"))
        elif line.startswith("D "):
            if automaton is None:
                automaton = ahocorasick.Automaton()
                ids = {}
                for n, p in enumerate(patterns):
                    ids.setdefault(p, []).append(n)
                for p, numbers in ids.items():
                    automaton.add_word(p, numbers)
                if ids:
                    automaton.make_automaton()
            text = bytes.fromhex(line[2:]).decode("latin-1")
            hits = []
            if len(automaton):
                for end, numbers in automaton.iter(text):
                    hits.extend("%d:%d" % (end, n) for n in numbers)
            out.append("M" + "".join(" " + h for h in hits))
        elif line:
            print("bad line: " + line[:40])
            return 2
    with open(dst, "w") as f:
        f.write("\n".join(out) + ("\n" if out else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
