#!/usr/bin/env python3
"""Independent reader of "400.vps" files, written from the file format alone
(it shares no code with vpsc). It checks the header, the body's expansion and
limit, the section directory and the walk of every section, and can compare
a file with the source it was compiled from.

  vpsread.py FILE                 check; print a summary
  vpsread.py FILE --body          write the expanded body to standard output
  vpsread.py FILE --ids           list "NAME IDENTIFIER" for every record
  vpsread.py FILE --check SOURCE [--base DIR] [--all-sections]
                                  every record equals the source (relative
                                  paths of the source resolve in DIR)
  vpsread.py FILE --classify      print the first problem's class ("ok")
"""
import os
import struct
import sys
import zlib

HEADER = 652
SHIFT = 0x3B            # stored pattern byte = (byte + SHIFT) & 0xFF
WILD = 0xDD             # set 1, index >= 2: matches any byte
MAX_BODY = 64 << 20     # the readers' limit on S
CRC_INIT = 0x4F3D810A


class Bad(Exception):
    def __init__(self, cls, text):
        super().__init__(text)
        self.cls = cls


def ident(name, type_, sub, extra=0):
    rec = name.encode("latin-1").ljust(30, b"\0")[:30] + struct.pack("<HI", sub * 256 + type_, extra)
    return (~zlib.crc32(rec, ~CRC_INIT & 0xFFFFFFFF)) & 0xFFFFFFFF


def u32(b, o):
    if o < 0 or o + 4 > len(b):
        raise IndexError
    return struct.unpack_from("<I", b, o)[0]


def cstr(b, o, cls, what):
    end = b.find(b"\0", o)
    if o > len(b) or end < 0:
        raise Bad(cls, what + " runs past its section")
    return b[o:end], end + 1


def printable(s):
    return all(0x20 <= c <= 0x7E for c in s)


class Vps:
    def __init__(self, data):
        if len(data) < HEADER:
            raise Bad("short", "the file is shorter than the 652-byte header")
        self.header = data[:HEADER]
        h = self.header
        self.hint = u32(h, 236)
        self.info = u32(h, 252)
        self.version = u32(h, 256)
        self.size = u32(h, 388)
        lab = h[241:252]
        if b"\0" not in lab:
            raise Bad("label", "the label's NUL does not come before word 252")
        self.label = lab[: lab.index(b"\0")].decode("latin-1")
        for i in range(HEADER):
            known = 236 <= i < 240 or 241 <= i < 260 or 388 <= i < 392 or 396 <= i < 484
            if not known and h[i]:
                raise Bad("header-byte", "uninterpreted header byte %d is %d" % (i, h[i]))
        if self.size > MAX_BODY:
            raise Bad("s-huge", "S = %#x is above the reader's limit" % self.size)
        if self.hint + 256 > 1 << 24:
            raise Bad("hint-huge", "the size hint %#x leaves no arena below 16 MiB" % self.hint)
        d = zlib.decompressobj(15)   # zlib (RFC 1950) only: no gzip, no raw deflate
        try:
            body = d.decompress(data[HEADER:], self.size + 373)
        except zlib.error as e:
            raise Bad("not-zlib", "the body does not expand: %s" % e)
        if len(body) > self.size + 372 or d.unconsumed_tail:
            raise Bad("body-over", "the body expands past S + 372 bytes")
        if not d.eof:
            raise Bad("not-zlib", "the zlib stream is cut short")
        if len(body) != self.size:
            raise Bad("size-mismatch", "S = %d but the body has %d bytes" % (self.size, len(body)))
        self.body = body
        self.sections = []
        for i in range(11):
            off, size = struct.unpack_from("<II", h, 396 + 8 * i)
            if size == 0:
                self.sections.append(None)
                continue
            if off < HEADER or off - HEADER + size > len(body):
                raise Bad("section-outside", "section %d lies outside the image" % i)
            self.sections.append(body[off - HEADER: off - HEADER + size])
        self.walk()

    # ---- section walks
    def walk(self):
        try:
            self.patterns = self.walk_patterns(self.sections[0])
            self.routines = self.walk_routines(self.sections[1])
            self.modules = self.walk_modules(self.sections[2])
            self.filetypes = self.walk_filetypes(self.sections[3])
            self.keyed = {i: self.walk_keyed(i) for i in (4, 5, 8, 9)}
            self.strings = {i: self.walk_strings(i) for i in (6, 7)}
            self.datafiles = self.walk_datafiles(self.sections[10])
        except IndexError:
            raise Bad("truncated", "a section is shorter than its contents")
        self.check_keys()

    def walk_patterns(self, s):
        if s is None:
            raise Bad("set1-empty", "section 0 is absent")
        n1, o1, _, n2, o2 = struct.unpack_from("<5I", s, 0)
        if n1 == 0:
            raise Bad("set1-empty", "set 1 is empty")
        if n1 > 65535 or n2 > 65535:
            raise Bad("pattern-count", "a set holds more than 65535 records")
        out = []
        for set_, off, n in ((1, o1, n1), (2, o2, n2)):
            p = off
            closed = set()
            last = None
            for _ in range(n):
                if p + 3 > len(s):
                    raise Bad("pattern-count", "set %d runs past section 0" % set_)
                kind, sub, length = s[p], s[p + 1], s[p + 2]
                if length < 3:
                    raise Bad("pattern-length", "a pattern of %d bytes" % length)
                if p + 3 + length > len(s):
                    raise Bad("pattern-name", "a pattern runs past section 0")
                raw = [(b - SHIFT) & 0xFF for b in s[p + 3: p + 3 + length]]
                name, p = cstr(s, p + 3 + length, "pattern-name", "a pattern name")
                if not name or len(name) > 29 or not printable(name):
                    raise Bad("pattern-name", "bad pattern name %r" % name)
                if kind == 0:
                    raise Bad("kind-mask", "kind mask 0")
                if set_ == 1:
                    if raw[0] != last:
                        if raw[0] in closed:
                            raise Bad("set1-regrouped", "set-1 first byte %02X in two runs" % raw[0])
                        if last is not None:
                            closed.add(last)
                        last = raw[0]
                    byt = [None if (i >= 2 and b == WILD) else b for i, b in enumerate(raw)]
                else:
                    byt = raw
                out.append((set_, kind, sub, byt, name.decode("latin-1")))
        self.check_wide(out)
        return out

    @staticmethod
    def check_wide(pats):
        kids = {}
        for set_, _, _, byt, _ in pats:
            key = [WILD if b is None else b for b in byt]
            for d in range(2, len(key)):
                kids.setdefault((set_, tuple(key[:d])), set()).add(key[d])
        for (set_, prefix), k in kids.items():
            if len(k) >= 256:
                raise Bad("wide-node", "a node at depth %d of set %d has 256 children" % (len(prefix), set_))

    def walk_routines(self, s):
        if s is None:
            return []
        na, nb = struct.unpack_from("<II", s, 0)
        if na > 15:
            raise Bad("poly-count", "table A holds %d routines" % na)
        if nb > 255:
            raise Bad("poly-count", "table B holds %d routines" % nb)
        if 368 + 24 * nb > len(s):
            raise Bad("poly-part", "table B runs past section 1")
        out = []
        for t in range(na + nb):
            e = 8 + 24 * t if t < na else 368 + 24 * (t - na)
            parts = []
            for q in range(3):
                off, ln = struct.unpack_from("<II", s, e + 8 * q)
                if off + ln > len(s):
                    raise Bad("poly-part", "a routine part lies outside section 1")
                parts.append(s[off: off + ln])
            if len(parts[0]) + len(parts[1]) == 0:
                raise Bad("poly-empty-data", "a routine without data")
            if not parts[2]:
                raise Bad("poly-empty-code", "a routine without code")
            if len(parts[0]) < 32:
                raise Bad("poly-empty-data", "part 0 is shorter than the parameter block")
            if len(parts[0]) + len(parts[1]) >= 65536 or len(parts[2]) >= 65536:
                raise Bad("poly-part", "a routine part of 65536 bytes or more")
            names = self.poly_names(parts[0])
            out.append(("A" if t < na else "B", parts, names))
        return out

    @staticmethod
    def poly_names(p0):
        at = p0[:80].find(b"\xff\xff")
        if at < 0:
            return []
        if at < 32:
            raise Bad("poly-names", "FF FF inside the parameter block")
        p = at + 2
        names = []
        while True:
            if p + 4 > len(p0):
                raise Bad("poly-names", "the name list is not terminated inside part 0")
            if u32(p0, p) == 0xFFFFFFFF:
                return names
            t, sub = p0[p], p0[p + 1]
            end = p0.find(b"\0", p + 2)
            if end < 0:
                raise Bad("poly-names", "the name list is not terminated inside part 0")
            names.append((t, sub, p0[p + 2: end].decode("latin-1")))
            p = end + 4

    def walk_modules(self, s):
        if s is None:
            raise Bad("no-engine", "section 2 is absent")
        n = u32(s, 0)
        if 4 + 72 * n > len(s):
            raise Bad("module-offset", "the module table runs past section 2")
        out = {}
        for i in range(n):
            e = 4 + 72 * i
            off = u32(s, e)
            raw = s[e + 8: e + 72]
            if b"\0" not in raw:
                raise Bad("module-name", "a module name without NUL")
            name = raw[: raw.index(b"\0")].decode("latin-1")
            if off + 20 > len(s):
                raise Bad("module-offset", "module %s lies outside section 2" % name)
            magic = s[off: off + 4]
            if magic not in (b"VPSU", b"VPSE"):
                raise Bad("module-magic", "module %s has the magic %r" % (name, magic))
            n_code = u32(s, off + 8)
            if off + 12 + n_code + 8 > len(s):
                raise Bad("module-offset", "module %s runs past section 2" % name)
            desc = u32(s, off + 12 + n_code)
            r = u32(s, off + 16 + n_code)
            if off + 20 + n_code + 4 * r > len(s):
                raise Bad("module-offset", "module %s's relocations run past section 2" % name)
            relocs = [u32(s, off + 20 + n_code + 4 * k) for k in range(r)]
            if any(x + 4 > n_code for x in relocs) or desc + 36 > n_code:
                raise Bad("module-offset", "module %s points outside its code" % name)
            if name.lower() in out:
                raise Bad("module-name", "two modules named %s" % name)
            out[name.lower()] = (name, magic.decode(), s[off: off + 20 + n_code + 4 * r], relocs)
        if "engine" not in out:
            raise Bad("no-engine", "no module is named engine")
        return out

    def walk_filetypes(self, s):
        if s is None:
            return []
        n = u32(s, 0)
        if 4 + 44 * n > len(s):
            raise Bad("filetype-count", "the file-type table runs past section 3")
        out = []
        for i in range(n):
            e = s[4 + 44 * i: 48 + 44 * i]
            rule, sl = e[0], e[1]
            cls = u32(e, 4)
            data = e[12:44]
            if rule not in (1, 2, 3):
                raise Bad("filetype-rule", "rule %d" % rule)
            if cls & 0x3F00000:
                raise Bad("class-word", "class word %#x holds scan-flag bits" % cls)
            if rule == 3 and not 1 <= sl <= 32:
                raise Bad("filetype-rule", "signature length %d" % sl)
            if rule == 2 and b"\0" not in data:
                raise Bad("filetype-rule", "pattern without NUL")
            out.append((rule, sl, cls, data))
        return out

    def walk_list(self, i):
        s = self.sections[i]
        if s is None:
            return []
        n = u32(s, 0)
        p = 4
        out = []
        for _ in range(n):
            v, p = cstr(s, p, "string-count", "a string of section %d" % i)
            out.append(v.decode("latin-1"))
        return out

    def walk_strings(self, i):
        out = self.walk_list(i)
        if any(not x for x in out):
            raise Bad("string-empty", "an empty string in section %d ends the list early" % i)
        return out

    def walk_keyed(self, i):
        out = []
        for e in self.walk_list(i):
            if "=" not in e:
                raise Bad("keyed-no-eq", "an entry of section %d without \"=\"" % i)
            k, v = e.split("=", 1)
            if i != 9:
                if not k or any(c not in "0123456789abcdefABCDEF" for c in k) or len(k) > 8:
                    raise Bad("keyed-key", "key %r of section %d is not hexadecimal" % (k, i))
                k = int(k, 16)
                if i == 8 and not v.isdigit():
                    raise Bad("flags-text", "flags text %r is not a decimal number" % v)
            elif not k:
                raise Bad("setting-key", "an empty settings key")
            out.append((k, v))
        keys = [k for k, _ in out]
        if len(set(keys)) != len(keys):
            raise Bad("key-duplicate", "a key is given twice in section %d" % i)
        return out

    def walk_datafiles(self, s):
        if s is None:
            return []
        n = u32(s, 0)
        p = 4
        out = []
        for _ in range(n):
            if p + 524 > len(s):
                raise Bad("datafile-size", "a data-file entry runs past section 10")
            raw = s[p: p + 520]
            if b"\0" not in raw:
                raise Bad("datafile-name", "a data-file name without NUL")
            name = raw[: raw.index(b"\0")].decode("latin-1")
            size = u32(s, p + 520)
            if p + 524 + size > len(s):
                raise Bad("datafile-size", "data file %s runs past section 10" % name)
            if not name or "/" in name or name in (".", "..") or len(name) > 200:
                raise Bad("datafile-name", "data-file name %r" % name)
            out.append((name, s[p + 524: p + 524 + size]))
            p += 524 + size
        return out

    def records(self):
        """(name, type, sub, extra) of every record named by patterns and routines."""
        recs = []
        for set_, kind, sub, _, name in self.patterns:
            recs.append((name, kind, sub, 0))
        for _, _, names in self.routines:
            for t, sub, name in names:
                recs.append((name, t, sub, 0))
        return recs

    def check_keys(self):
        ids = {}
        for r in self.records():
            i = ident(*r)
            if i == 0:
                raise Bad("identifier-zero", "record %r has identifier 0" % (r,))
            if ids.get(i, r) != r:
                raise Bad("identifier-collision", "%r and %r share %08X" % (ids[i], r, i))
            ids[i] = r
        self.ids = ids


# ---- the source format (docs/database-source.md), parsed on its own
def tokens(line):
    out, i, n = [], 0, len(line)
    while i < n:
        c = line[i]
        if c in " \t":
            i += 1
            continue
        if c == "#":
            break
        if c == '"':
            i += 1
            s = bytearray()
            while line[i] != '"':
                if line[i] == "\\":
                    e = line[i + 1]
                    if e == "x":
                        s.append(int(line[i + 2: i + 4], 16))
                        i += 4
                        continue
                    s += {"n": b"\n", "t": b"\t", "r": b"\r", "\\": b"\\", '"': b'"'}[e]
                    i += 2
                    continue
                s += line[i].encode("latin-1")
                i += 1
            i += 1
            out.append((s.decode("latin-1"), True))
        else:
            j = i
            while j < n and line[j] not in " \t":
                j += 1
            out.append((line[i:j], False))
            i = j
    return out


def num(t):
    return int(t, 0)


def hexbytes(toks):
    out = []
    for t, _ in toks:
        for k in range(0, len(t), 2):
            out.append(None if t[k: k + 2] == "??" else int(t[k: k + 2], 16))
    return out


class Src:
    def __init__(self, path, base=None):
        self.path = path
        self.base = base or os.path.dirname(os.path.abspath(path))
        self.info = self.version = 0
        self.label = ""
        self.patterns, self.macros, self.filetypes = [], [], []
        self.keyed = {4: [], 5: [], 8: []}
        self.settings, self.strings, self.datafiles = [], {6: [], 7: []}, []
        self.modules, self.routines = [], []
        self.dd_to_set2 = False
        cur = None
        for raw in open(path, encoding="latin-1"):
            t = tokens(raw.rstrip("\r\n"))
            if not t:
                continue
            kw = t[0][0]
            if cur is not None:
                if kw == "end":
                    self.routines.append(cur)
                    cur = None
                elif kw == "name":
                    cur["names"].append((num(t[1][0]), num(t[2][0]), t[3][0]))
                elif kw in ("data", "part0", "part1"):
                    b = bytes(hexbytes(t[2:])) if t[1][0] == "hex" else open(self.rel(t[2][0]), "rb").read()
                    cur[kw] += b
                elif kw == "code":
                    cur["code"] = (t[1][0], self.rel(t[2][0]))
                continue
            if kw == "info":
                self.info = num(t[1][0])
            elif kw == "version":
                self.version = num(t[1][0])
            elif kw == "label":
                self.label = t[1][0]
            elif kw == "option" and t[1][0] == "dd-to-set2":
                self.dd_to_set2 = True
            elif kw == "pattern":
                set_ = num(t[1][0])
                byt = hexbytes(t[5:])
                if set_ == 1 and self.dd_to_set2 and None not in byt and WILD in byt[2:]:
                    set_ = 2
                self.patterns.append((set_, num(t[2][0]), num(t[3][0]), byt, t[4][0]))
            elif kw == "macro":
                self.macros.append((t[1][0], num(t[2][0]), num(t[3][0])))
            elif kw in ("description", "link", "flags"):
                sec = {"description": 5, "link": 4, "flags": 8}[kw]
                if t[1] == ("default", False):
                    ref, rest = ("default",), t[2:]
                elif t[1] == ("id", False):
                    ref, rest = ("id", num(t[2][0])), t[3:]
                else:
                    ref, rest = ("named", t[1][0], num(t[2][0]), num(t[3][0])), t[4:]
                text = str(num(rest[0][0])) if kw == "flags" else rest[0][0]
                self.keyed[sec].append((ref, text))
            elif kw == "setting":
                if len(t) == 4 and t[3][1]:
                    val = t[3][0]
                else:
                    val = raw.rstrip("\r\n").split("=", 1)[1].strip(" \t")
                self.settings.append((t[1][0], val))
            elif kw == "types":
                self.strings[6 if t[1][0] == "F" else 7] += [x for x, _ in t[2:]]
            elif kw == "filetype":
                cls = {"COM": 0x20000000, "EXE": 0x40000000}.get(t[-1][0]) or num(t[-1][0])
                k = t[1][0]
                if k == "ext":
                    d = t[2][0].upper().encode("latin-1")
                    self.filetypes.append((1, 0, cls, d.ljust(32, b"\0")))
                elif k == "pattern":
                    self.filetypes.append((2, 0, cls, t[2][0].encode("latin-1").ljust(32, b"\0")))
                elif k == "sig":
                    d = t[2][0].encode("latin-1")
                    self.filetypes.append((3, len(d), cls, d.ljust(32, b"\0")))
                elif k == "sighex":
                    d = bytes(hexbytes(t[2:-1]))
                    self.filetypes.append((3, len(d), cls, d.ljust(32, b"\0")))
            elif kw == "datafile":
                self.datafiles.append((t[1][0], open(self.rel(t[2][0]), "rb").read()))
            elif kw == "module":
                img = open(self.rel(t[3][0]), "rb").read() if t[2][0] == "image" else None
                self.modules.append((t[1][0], t[2][0], len(t) == 5, img))
            elif kw == "routine":
                cur = {"table": t[1][0], "names": [], "data": b"", "part0": b"", "part1": b"", "code": None}

    def rel(self, p):
        return p if p.startswith("/") else os.path.join(self.base, p)

    def part0(self, r):
        if r["part0"]:
            return r["part0"]
        b = bytearray(32)
        if r["names"]:
            b += b"\xff\xff"
            for t, sub, name in r["names"]:
                b += bytes([t, sub]) + name.encode("latin-1") + b"\0" + b"\0\0\0"
            b += b"\xff\xff\xff\xff"
        return bytes(b + r["data"])


def check(vps, src):
    errs = []

    def eq(what, a, b):
        if a != b:
            errs.append("%s: file %r, source %r" % (what, a, b))

    eq("information word", vps.info, src.info)
    eq("database version", vps.version, src.version)
    eq("label", vps.label, src.label)
    for s in (1, 2):
        want = sorted([p for p in src.patterns if p[0] == s], key=lambda p: p[3][0])  # stable
        have = [p for p in vps.patterns if p[0] == s]
        eq("set %d count" % s, len(have), len(want))
        for a, b in zip(have, want):
            eq("set %d record %s" % (s, b[4]), a, b)
    eq("file-type table", vps.filetypes, src.filetypes)
    ids = {}
    for name, t, sub in src.macros:
        ids[(name, t, sub)] = ident(name, t, sub, 1)
    for r in vps.records():
        ids.setdefault(r[:3], ident(*r))
    for sec in (4, 5, 8):
        want = []
        for ref, text in src.keyed[sec]:
            k = 0 if ref[0] == "default" else ref[1] if ref[0] == "id" else ids.get(ref[1:])
            if k is None:
                errs.append("section %d: reference %r names no record" % (sec, ref))
            want.append((k, text))
        eq("section %d" % sec, vps.keyed[sec], want)
        for k, _ in vps.keyed[sec]:
            if k and k not in vps.ids and k not in ids.values():
                errs.append("section %d: key %08X names no record" % (sec, k))
    eq("settings", vps.keyed[9], src.settings)
    eq("type list F", vps.strings[6], src.strings[6])
    eq("type list T", vps.strings[7], src.strings[7])
    eq("data files", vps.datafiles, src.datafiles)
    eq("modules", sorted(vps.modules), sorted(n.lower() for n, *_ in src.modules))
    for name, kind, vpse, img in src.modules:
        m = vps.modules.get(name.lower())
        if not m:
            continue
        if kind == "image":
            eq("module %s image" % name, m[2], img)
        else:
            eq("module %s magic" % name, m[1], "VPSE" if vpse else "VPSU")
    eq("routine count", len(vps.routines), len(src.routines))
    # Table A routines first, then B, each in source order.
    order = [r for r in src.routines if r["table"] == "A"] + [r for r in src.routines if r["table"] == "B"]
    for k, (have, want) in enumerate(zip(vps.routines, order)):
        eq("routine %d table" % k, have[0], want["table"])
        eq("routine %d part 0" % k, have[1][0], src.part0(want))
        eq("routine %d part 1" % k, have[1][1], want["part1"])
        kind, path = want["code"]
        if kind == "bin":
            eq("routine %d code" % k, have[1][2], open(path, "rb").read())
    present = [i for i in range(11) if vps.sections[i] is not None]
    return errs, present


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    path = argv[1]
    opts = argv[2:]
    data = open(path, "rb").read()
    try:
        vps = Vps(data)
    except Bad as e:
        if "--classify" in opts:
            print(e.cls)
            return 0
        print("%s: %s [%s]" % (path, e, e.cls), file=sys.stderr)
        return 1
    if "--classify" in opts:
        print("ok")
        return 0
    if "--body" in opts:
        sys.stdout.buffer.write(vps.body)
        return 0
    if "--ids" in opts:
        seen = set()
        for r in vps.records():
            if r not in seen:
                seen.add(r)
                print("%s %08X" % (r[0], ident(*r)))
        return 0
    if "--check" in opts:
        base = opts[opts.index("--base") + 1] if "--base" in opts else None
        src = Src(opts[opts.index("--check") + 1], base)
        errs, present = check(vps, src)
        for e in errs:
            print("%s: %s" % (path, e), file=sys.stderr)
        if "--all-sections" in opts and len(present) != 11:
            print("%s: sections present: %s (not all eleven)" % (path, present), file=sys.stderr)
            return 1
        return 1 if errs else 0
    print("%s: label %r, version %08X, information %08X, S %d, hint %d" %
          (path, vps.label, vps.version, vps.info, vps.size, vps.hint))
    print("sections present: %s" % [i for i in range(11) if vps.sections[i] is not None])
    print("patterns: set 1 %d, set 2 %d; routines %d; modules %s" %
          (sum(p[0] == 1 for p in vps.patterns), sum(p[0] == 2 for p in vps.patterns),
           len(vps.routines), sorted(vps.modules)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
