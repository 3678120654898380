#!/usr/bin/env python3
"""Reference decoder for huffman_test: canonical Huffman codes built from code
lengths, written from the definition (RFC 1951 section 3.2.2 gives the same
construction the LZH formats use), without lookup tables.

Reads one case per line from standard input:

    <order> <lengths> <hex bytes> <count>

order is "msb" (the first bit of the stream is the highest bit of the first
byte, as in LZH) or "lsb" (the lowest bit first, as in deflate; a code is
still sent from its first bit on). lengths are comma-separated code lengths,
one per symbol (0 = no code). Bits past the given bytes read as zeros.

Writes one line per case: the kind of the length set (ok, incomplete,
oversubscribed, badlength), followed for "ok" by the first count symbols the
bytes decode to. Re-run it by hand as

    printf 'msb 1,2,2 b4 4\\n' | python3 huffman_ref.py      # -> ok 1 2 0 1
"""
import sys


def kind(lengths):
    if any(l > 16 for l in lengths):
        return "badlength"
    space = sum(1 << (16 - l) for l in lengths if l)
    if space > 1 << 16:
        return "oversubscribed"
    if space < 1 << 16:
        return "incomplete"
    return "ok"


def codes(lengths):
    """(length, code value) -> symbol, codes assigned in canonical order."""
    table = {}
    code = 0
    prev = 0
    for sym in sorted((s for s, l in enumerate(lengths) if l), key=lambda s: (lengths[s], s)):
        code <<= lengths[sym] - prev
        prev = lengths[sym]
        table[(prev, code)] = sym
        code += 1
    return table


def bits(data, order):
    for byte in data:
        for k in range(8):
            yield (byte >> (7 - k)) & 1 if order == "msb" else (byte >> k) & 1
    while True:
        yield 0


def decode(order, lengths, data, count):
    table = codes(lengths)
    stream = bits(data, order)
    out = []
    for _ in range(count):
        length, value = 0, 0
        while (length, value) not in table:
            value = (value << 1) | next(stream)
            length += 1
            if length > 16:
                raise ValueError("no code matched")
        out.append(table[(length, value)])
    return out


def main():
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        order, lengths, data, count = line.split()
        lengths = [int(x) for x in lengths.split(",")]
        k = kind(lengths)
        if k != "ok":
            print(k)
            continue
        print(" ".join(["ok"] + [str(s) for s in decode(order, lengths, bytes.fromhex(data), int(count))]))


if __name__ == "__main__":
    main()
