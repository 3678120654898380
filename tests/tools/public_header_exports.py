#!/usr/bin/env python3
"""Checks that include/veltoengine.h declares every C export of the engine
(the list nm gives, tests/expected/exports.txt) and nothing the engine
does not export. The C++ exports (mangled names) are left out of the header.

usage: public_header_exports.py HEADER EXPORTS_TXT
"""
import re
import sys


def declared(header_text):
    # Drop comments, then take every "name(" at the start of a declaration
    # whose result type is a plain word.
    text = re.sub(r"/\*.*?\*/", "", header_text, flags=re.S)
    text = re.sub(r"//[^\n]*", "", text)
    return set(re.findall(r"^\s*(?:VlErrorCode|uint32_t)\s+(vl\w+)\s*\(", text, flags=re.M))


def main():
    header, exports = sys.argv[1], sys.argv[2]
    with open(header) as f:
        names = declared(f.read())
    with open(exports) as f:
        wanted = {line.strip() for line in f if line.strip() and not line.startswith("_Z")}
    missing = sorted(wanted - names)
    extra = sorted(names - wanted)
    for n in missing:
        print("not declared in the header: " + n)
    for n in extra:
        print("declared but not exported: " + n)
    if missing or extra:
        return 1
    print("%d C exports declared" % len(names))
    return 0


if __name__ == "__main__":
    sys.exit(main())
