#!/usr/bin/env python3
"""Prints the System V key of a database object, computed the way ftok(3)
does: letter << 24 | (st_dev & 0xFF) << 16 | (st_ino & 0xFFFF).

  ftok.py FILE LETTER     the key in decimal (what ipcrm -S/-M take)
"""
import os
import sys


def key(path, letter):
    st = os.stat(path)
    k = (ord(letter) << 24) | ((st.st_dev & 0xFF) << 16) | (st.st_ino & 0xFFFF)
    return k - (1 << 32) if k >= 1 << 31 else k


def main(argv):
    if len(argv) != 3 or len(argv[2]) != 1:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    print(key(argv[1], argv[2]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
