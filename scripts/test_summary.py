#!/usr/bin/env python3
"""Reads the JUnit files ctest wrote for the trees and prints each skipped
test with its reason, each failed test, and last the one line
"N passed, N failed, N skipped" over all of them.

usage: test_summary.py LABEL=FILE.xml...
Exits 1 when a test failed or a file is missing or unreadable."""
import re
import sys
import xml.etree.ElementTree as ET


def reason(out):
    """The reason a test gave for skipping: the line after a GoogleTest
    "Skipped" marker, a "SKIP: ..." line, or a unittest skip message."""
    lines = [l.strip() for l in (out or "").splitlines()]
    for i, l in enumerate(lines):
        if l.endswith(": Skipped") and i + 1 < len(lines) and lines[i + 1]:
            return lines[i + 1]
    for l in lines:
        m = re.match(r"^(?:SKIP|SKIPPED|skip)\b[: ]\s*(.+)$", l)
        if m and not l.startswith("[  SKIPPED ]"):
            return m.group(1)
    for l in lines:
        m = re.search(r"skipped '(.+)'", l)
        if m:
            return m.group(1)
    return "no reason given"


def main(args):
    passed = failed = skipped = 0
    bad = []
    skips = []
    failures = []
    for arg in args:
        label, _, path = arg.partition("=")
        try:
            root = ET.parse(path).getroot()
        except (OSError, ET.ParseError) as e:
            bad.append("%s: no test results (%s)" % (label, e))
            continue
        for case in root.iter("testcase"):
            name = case.get("name")
            out = case.findtext("system-out")
            if case.find("skipped") is not None or case.get("status") == "notrun":
                skipped += 1
                skips.append("  %s: %s: %s" % (label, name, reason(out)))
            elif case.find("failure") is not None or case.find("error") is not None \
                    or case.get("status") == "fail":
                failed += 1
                failures.append("  %s: %s" % (label, name))
            else:
                passed += 1
    if skips:
        print("skipped:")
        print("\n".join(skips))
    if failures:
        print("failed:")
        print("\n".join(failures))
    for b in bad:
        print(b)
    print("%d passed, %d failed, %d skipped" % (passed, failed + len(bad), skipped))
    return 1 if failed or bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
