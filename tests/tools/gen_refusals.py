#!/usr/bin/env python3
"""Writes the sources that vpsc must refuse, one per rule, each beginning
with "# expect: RULE LINE" (LINE 0: the error concerns the whole file).

  gen_refusals.py static DIR          the small cases (kept in tests/data/db/refuse)
  gen_refusals.py big CASE DIR ENGINE a large case, made at test time
  gen_refusals.py bench DIR ENGINE [MIN MAX]  the 60k pattern set (54k set 2, 6k set 1)
"""
import os
import random
import sys

sys.dont_write_bytecode = True  # leave no cache in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import crcforge  # noqa: E402

ENGINE = "../../../../data/modules/test_engine.c"
BASE = ["module engine c {engine}", "pattern 1 3 0 Base.Set1 01 02 03 04"]


def case(rule, bad, before=(), after=(), base=True):
    """bad: the offending line(s); the first one is the expected line."""
    lines = list(before) + (BASE if base else [])
    if isinstance(bad, str):
        bad = [bad]
    line = len(lines) + 2 if bad else 0  # +1 for the expect line, +1 for 1-based
    return rule, line, lines + list(bad) + list(after)


def static_cases():
    zero = crcforge.forge(0, b"Zero.", 3, 0)
    twin = crcforge.forge(0x58C4465A, b"Twin.", 3, 0)  # identifier of VlTest.Wild.A 3 0
    long_hex = " ".join(["41"] * 256)
    wild9 = "01 02 " + " ".join(["?? 03"] * 9)
    routine = lambda *body: ["routine A"] + list(body) + ["end"]
    c = {}
    c["label-long"] = case("label", 'label "12345678901"')
    c["set1-empty"] = ("set1-empty", 0, ["module engine c {engine}", "pattern 2 3 0 Only.Set2 01 02 03 04"])
    c["pattern-short"] = case("pattern-length", "pattern 1 3 0 Short 05 06")
    c["pattern-long"] = case("pattern-length", "pattern 2 3 0 Long " + long_hex)
    c["name-empty"] = case("virus-name", 'pattern 1 3 0 "" 05 06 07')
    c["name-long"] = case("virus-name", "pattern 1 3 0 " + "N" * 30 + " 05 06 07")
    c["name-unprintable"] = case("virus-name", 'pattern 1 3 0 "Bad\\x01Name" 05 06 07')
    c["kind-zero"] = case("kind-mask", "pattern 1 0 0 Kind.Zero 05 06 07")
    c["wild-index0"] = case("wildcard-position", "pattern 1 3 0 Wild.Zero ?? 06 07 08")
    c["wild-index1"] = case("wildcard-position", "pattern 1 3 0 Wild.One 05 ?? 07 08")
    c["wild-set2"] = case("wildcard-set2", "pattern 2 3 0 Wild.Set2 05 06 ?? 08")
    c["literal-dd"] = case("literal-dd", "pattern 1 3 0 Literal.DD 05 06 DD 08")
    c["wild-count"] = case("wildcard-count", "pattern 1 3 0 Wild.Nine " + wild9)
    c["duplicate"] = case("pattern-duplicate", "pattern 1 3 0 Dup.B 01 02 03 04")
    c["prefix"] = case("pattern-prefix", "pattern 1 3 0 Prefix.A 01 02 03", after=["pattern 1 3 0 Long.A 01 02 03 04 05"])
    c["inside"] = case("pattern-inside", "pattern 2 3 0 Inner.A 22 33 44",
                       after=["pattern 2 3 0 Outer.A 11 22 33 44 55"])
    c["inside-wild"] = case("pattern-inside", "pattern 1 3 0 Inner.W 07 08 09",
                            after=["pattern 1 3 0 Outer.W 06 07 ?? 09 0A"])
    c["hint-small"] = case("hint", "hint 1000")
    c["id-zero"] = case("identifier-zero", 'pattern 1 3 0 "%s" 05 06 07' % zero)
    c["id-collision"] = case("identifier-collision", 'pattern 1 3 0 "%s" 05 06 07' % twin,
                             before=["pattern 1 3 0 VlTest.Wild.A 56 4C 53 31 ?? ?? 57 49 4C 44"])
    c["id-collision-routine"] = case("identifier-collision", routine('  name 3 0 "%s"' % twin, "  code bin ret.bin"),
                                     before=["pattern 1 3 0 VlTest.Wild.A 56 4C 53 31 ?? ?? 57 49 4C 44"])
    c["key-unknown"] = case("key-unknown", 'description No.Such.Virus 3 0 "text"')
    c["key-unknown-id"] = case("key-unknown", 'link id 0x12345678 "text"')
    c["key-wrong-type"] = case("key-unknown", 'flags Base.Set1 2 0 5')
    c["keyed-nul"] = case("keyed-text", 'description Base.Set1 3 0 "a\\x00b"')
    c["key-duplicate"] = case("key-duplicate", 'description Base.Set1 3 0 "two"',
                              before=[], after=[])
    c["key-duplicate"][2].insert(2, 'description Base.Set1 3 0 "one"')
    c["key-duplicate"] = ("key-duplicate", 5, c["key-duplicate"][2])
    c["key-ambiguous"] = case("key-ambiguous", 'description Base.Set1 3 0 "which"', before=["macro Base.Set1 3 0"])
    c["setting-duplicate"] = case("setting-duplicate", "setting Key = two", before=["setting Key = one"])
    c["setting-key"] = case("setting-key", "setting a=b = c")
    c["setting-nul"] = case("setting-value", 'setting K = "a\\x00b"')
    c["type-list-empty"] = case("type-list", 'types F COM "" EXE')
    c["poly-count"] = case("poly-count", [], after=sum((routine("  name 2 0 Poly.%d" % i, "  code bin ret.bin")
                                                        for i in range(16)), []))
    c["poly-count"] = ("poly-count", 2 + len(BASE) + 15 * 4, c["poly-count"][2])
    c["poly-param-block"] = case("poly-param-block", routine("  part0 hex " + "00 " * 20, "  code bin ret.bin"))
    c["poly-size"] = case("poly-size", routine("  name 2 0 Poly.Big", *["  data file %s" % ENGINE] * 12,
                                               "  code bin ret.bin"))
    c["poly-no-list"] = case("poly-name-list", routine("  part0 hex " + "00 " * 40, "  code bin ret.bin"))
    c["poly-ff-early"] = case("poly-name-list", routine("  part0 hex " + "00 " * 10 + "FF FF " + "00 " * 40,
                                                        "  code bin ret.bin"))
    c["poly-unterminated"] = case("poly-name-list", routine("  part0 hex " + "00 " * 32 + "FF FF 02 00 41 42 00 00 00 00",
                                                            "  code bin ret.bin"))
    c["poly-type-zero"] = case("type-word-zero", routine("  name 0 0 Poly.Zero", "  code bin ret.bin"))
    c["poly-reloc"] = ("poly-code", 6, BASE + ["routine A", "  name 2 0 Poly.Abs", "  code nasm absolute.asm", "end"])
    c["poly-undef"] = ("poly-code", 6, BASE + ["routine A", "  name 2 0 Poly.Ext", "  code nasm extern.asm", "end"])
    c["poly-data-section"] = ("poly-code", 6, BASE + ["routine B", "  name 2 0 Poly.Dat", "  code as datasec.s", "end"])
    c["poly-no-code"] = case("poly-code", routine("  name 2 0 Poly.None"))
    c["module-missing"] = ("module-engine", 0, ["module other c {engine}", "pattern 1 3 0 Base.Set1 01 02 03 04"])
    c["module-duplicate"] = case("module-duplicate", "module ENGINE c {engine}")
    c["module-name-long"] = case("module-name", "module " + "m" * 64 + " c {engine}")
    c["module-magic"] = case("module-image", "module helper image ret.bin")
    c["module-undefined"] = case("module-build", "module helper c undefined.c")
    c["module-descriptor-name"] = case("module-image", "module helper c misnamed.c")
    c["module-reloc-type"] = case("module-build", "module helper c gotoff.c")
    c["filetype-rule"] = case("filetype-rule", "filetype rule 4 43 4F 4D 0x20000000")
    c["class-word"] = case("class-word", "filetype ext COM 0x20200000")
    c["filetype-pattern"] = case("filetype-pattern", 'filetype pattern "%s" COM' % ("*" * 32))
    c["filetype-signature"] = case("filetype-signature", "filetype sighex " + "4D " * 33 + "EXE")
    c["filetype-ext"] = case("filetype-ext", "filetype ext COMEX COM")
    c["datafile-slash"] = case("datafile-name", "datafile a/b ret.bin")
    c["datafile-dotdot"] = case("datafile-name", "datafile .. ret.bin")
    c["datafile-long"] = case("datafile-name", "datafile " + "d" * 201 + " ret.bin")
    c["datafile-duplicate"] = case("datafile-duplicate", "datafile x.bin ret.bin", before=["datafile x.bin ret.bin"])
    return c


def write(path, rule, line, lines, engine):
    with open(path, "w") as f:
        f.write("# expect: %s %d\n" % (rule, line))
        for ln in lines:
            f.write(ln.replace("{engine}", engine) + "\n")


def rand_pattern(rng, lo, hi, set1, first=None):
    n = rng.randint(lo, hi)
    b = [rng.randrange(256) for _ in range(n)]
    if first is not None:
        b[0] = first
    out = []
    for i, x in enumerate(b):
        if set1 and x == 0xDD:
            x = 0xDC
        out.append("%02X" % x)
    if set1:
        for _ in range(rng.randint(0, 2)):
            out[rng.randrange(2, n)] = "??"
    return out


def bench(lines, rng, lo, hi, n2=54000, n1=6000):
    for i in range(n2):
        lines.append("pattern 2 3 0 B2.%d %s" % (i, " ".join(rand_pattern(rng, lo, hi, False))))
    for i in range(n1):
        lines.append("pattern 1 3 0 B1.%d %s" % (i, " ".join(rand_pattern(rng, lo, hi, True))))


def big_case(name, engine):
    rng = random.Random(4)
    lines = ["module engine c " + engine]
    if name in ("group1-3046", "group1-3047"):
        # One set-1 group (first byte 7E): 1 depth-1 node, 46 depth-2 nodes,
        # then leaves; 3046 nodes in all is the pool's limit.
        total = 3046 if name == "group1-3046" else 3047
        leaves = total - 1 - 46
        k = 0
        for b in range(256):
            for a in range(46):
                if k == leaves or b == 0xDD:
                    break
                lines.append("pattern 1 3 0 G.%d 7E %02X %02X" % (k, a, b))
                k += 1
        return ("capacity-group1" if total == 3047 else None), 3, lines
    if name == "wide-node":
        for b in range(256):
            lines.append("pattern 2 3 0 W.%d 11 22 %02X 44" % (b, b))
        lines.append("pattern 1 3 0 Base.Set1 01 02 03 04")
        return "capacity-wide-node", 0, lines
    if name == "group2-pool":
        lines.append("pattern 1 3 0 Base.Set1 01 02 03 04")
        for i in range(560):
            lines.append("pattern 2 3 0 P.%d %s" % (i, " ".join(rand_pattern(rng, 250, 255, False, first=0x42))))
        return "capacity-group2", 0, lines
    if name == "arena":
        bench(lines, rng, 8, 64)
        return "capacity-arena", 0, lines
    if name == "set-size":
        lines.append("pattern 1 3 0 Base.Set1 01 02 03 04")
        for i in range(65536):
            lines.append("pattern 2 3 0 S.%d %02X %02X 33 44 55" % (i, i >> 8, i & 0xFF))
        return "set-size", 0, lines
    if name == "body-size":
        lines.append("pattern 1 3 0 Base.Set1 01 02 03 04")
        lines.append("datafile huge.bin huge.bin")
        return "body-size", 0, lines
    raise SystemExit("unknown case " + name)


def main(a):
    if a[0] == "static":
        os.makedirs(a[1], exist_ok=True)
        for name, (rule, line, lines) in static_cases().items():
            write(os.path.join(a[1], name + ".src"), rule, line, lines, ENGINE)
    elif a[0] == "big":
        rule, line, lines = big_case(a[1], a[3])
        os.makedirs(a[2], exist_ok=True)
        if a[1] == "body-size":
            with open(os.path.join(a[2], "huge.bin"), "wb") as f:
                f.truncate(65 << 20)
        if rule is None:
            path = os.path.join(a[2], a[1] + ".src")
            with open(path, "w") as f:
                f.write("# expect: accepted 0\n" + "\n".join(lines) + "\n")
        else:
            write(os.path.join(a[2], a[1] + ".src"), rule, line, lines, a[3])
    elif a[0] == "bench":
        lo, hi = (int(a[3]), int(a[4])) if len(a) > 4 else (12, 32)
        lines = ["module engine c " + a[2]]
        bench(lines, random.Random(60), lo, hi)
        os.makedirs(a[1], exist_ok=True)
        with open(os.path.join(a[1], "bench60k.src"), "w") as f:
            f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main(sys.argv[1:])
