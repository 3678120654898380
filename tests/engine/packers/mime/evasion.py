#!/usr/bin/env python3
"""Writes evasive mails that each hide a zipped test file, one generator per rule.

    evasion.py OUTDIR

Each rule (a way of breaking MIME that mail clients still read) has its own
small generator below: at least three variants that hide the attachment and
one valid control mail of the same shape. The zipped test file is made at
run time from pieces, so no file of the source tree carries it.

OUTDIR/manifest.json lists per file: its rule, whether it is the control,
the SHA-256 of the hidden attachment (the ZIP), the client that is known to
show it ("client"), and the control's exact member list (name, SHA-256).
"""
import base64
import binascii
import gzip
import hashlib
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile


def test_string():
    parts = ["X5O!P%@AP[4\\PZX54(P^)7CC)7}$", "EICAR-STANDARD-", "ANTIVIRUS-TEST-FILE!$H+H*"]
    return "".join(parts).encode("ascii")


def zipped(tag):
    """A deflated ZIP holding the test file, and a comment that makes each one distinct."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("eicar.com", test_string())
        # Random bytes, so that the base64 of every archive runs over several lines.
        z.writestr("notes.bin", hashlib.sha512(tag.encode()).digest() * 6, zipfile.ZIP_STORED)
        z.comment = ("evasion " + tag).encode()
    return buf.getvalue()


def sha(data):
    return hashlib.sha256(data).hexdigest()


def b64lines(data, width=76):
    text = base64.b64encode(data).decode()
    return [text[i:i + width] for i in range(0, len(text), width)]


def b64(data, width=76):
    return "\r\n".join(b64lines(data, width))


def qp(data):
    """Quoted-printable that keeps binary bytes: CR and LF are escaped too."""
    out, line = [], ""
    for b in data:
        c = chr(b) if 33 <= b <= 126 and b != 61 else "=%02X" % b
        if len(line) + len(c) > 75:
            out.append(line + "=")
            line = ""
        line += c
    out.append(line)
    return "\r\n".join(out)


def uu(data, name):
    lines = ["begin 644 %s" % name]
    for i in range(0, len(data), 45):
        lines.append(binascii.b2a_uu(data[i:i + 45], backtick=True).decode().rstrip("\n"))
    return "\r\n".join(lines + ["`", "end"]) + "\r\n"


def yenc(data, name):
    out, line = [], bytearray()
    for b in data:
        c = (b + 42) % 256
        if c in (0, 10, 13, 61):
            line += b"=" + bytes([(c + 64) % 256])
        else:
            line.append(c)
        if len(line) >= 128:
            out.append(bytes(line))
            line = bytearray()
    if line:
        out.append(bytes(line))
    head = ("=ybegin line=128 size=%d name=%s" % (len(data), name)).encode()
    tail = ("=yend size=%d" % len(data)).encode()
    return b"\r\n".join([head] + out + [tail]).decode("latin-1") + "\r\n"


def binhex(data, name):
    """BinHex text made by macutils' binhex, or None when it is not installed."""
    tool = shutil.which("binhex")
    if not tool:
        return None
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)
        out = subprocess.run([tool, "-d", name], cwd=d, capture_output=True, check=True).stdout
    return out.decode("ascii").replace("\n", "\r\n")


TOP = "From: a@example.org\r\nTo: b@example.org\r\nSubject: invoice\r\nMIME-Version: 1.0\r\n"
TEXT = "Content-Type: text/plain\r\n\r\nPlease see the attachment.\r\n"


def zip_part(z, name="invoice.zip", cte="base64", body=None):
    return ("Content-Type: application/zip; name=\"%s\"\r\nContent-Disposition: attachment; filename=\"%s\"\r\n"
            "Content-Transfer-Encoding: %s\r\n\r\n%s\r\n" % (name, name, cte, body if body is not None else b64(z)))


def multipart(ct_line, boundary, parts, closing=True, preamble="", epilogue=""):
    s = TOP + ct_line + "\r\n\r\n" + preamble
    for p in parts:
        s += "--%s\r\n%s" % (boundary, p)
    if closing:
        s += "--%s--\r\n" % boundary
    return s + epilogue


def valid(tag):
    """A well-formed mail with a text part and the zipped attachment."""
    z = zipped(tag)
    mail = multipart("Content-Type: multipart/mixed; boundary=\"b-valid\"", "b-valid", [TEXT, zip_part(z)])
    return mail, z, [("PartNo_0", None), ("invoice.zip", sha(z))]


# ---------------------------------------------------------------------------
# One generator per rule: (name, mail text, attachment, client that shows it)

def header_block():
    out = []
    z = zipped("hb1")
    out.append(("blank_continuation", TOP + "Content-Type: multipart/mixed;\r\n \r\n boundary=\"hb\"\r\n\r\n"
                "--hb\r\n" + TEXT + "--hb\r\n" + zip_part(z) + "--hb--\r\n", z, "python"))
    z = zipped("hb2")
    out.append(("double_colon", multipart("Content-Type:: multipart/mixed; boundary=hb", "hb", [TEXT, zip_part(z)]),
                z, "thunderbird"))
    z = zipped("hb3")
    out.append(("junk_before_part_headers", multipart("Content-Type: multipart/mixed; boundary=hb", "hb",
                                                      [TEXT, "\x0b\r\n" + zip_part(z)]), z, "thunderbird"))
    z = zipped("hb6")
    out.append(("blank_before_part_headers", multipart("Content-Type: multipart/mixed; boundary=hb", "hb",
                                                       [TEXT, "\r\n" + zip_part(z)]), z, "outlook"))
    z = zipped("hb4")
    out.append(("leading_blank_names", multipart("Content-Type: multipart/mixed; boundary=hb", "hb",
                [TEXT, " Content-Type: application/zip; name=a.zip\r\n Content-Transfer-Encoding: base64\r\n\r\n" +
                 b64(z) + "\r\n"]), z, "outlook"))
    z = zipped("hb5")
    out.append(("blank_before_colon", TOP + "Content-Type : multipart/mixed; boundary=hb\r\n\r\n--hb\r\n" + TEXT +
                "--hb\r\n" + zip_part(z) + "--hb--\r\n", z, "thunderbird"))
    return out


def duplicates():
    out = []
    z = zipped("du1")
    out.append(("two_content_types", TOP + "Content-Type: text/plain\r\nContent-Type: multipart/mixed; boundary=du\r\n"
                "\r\n--du\r\n" + TEXT + "--du\r\n" + zip_part(z) + "--du--\r\n", z, "outlook"))
    z = zipped("du2")
    out.append(("two_boundaries", multipart("Content-Type: multipart/mixed; boundary=decoy; boundary=du", "du",
                                            [TEXT, zip_part(z)]), z, "thunderbird"))
    z = zipped("du3")
    out.append(("two_encodings", multipart("Content-Type: multipart/mixed; boundary=du", "du", [
        TEXT, "Content-Type: application/zip; name=a.zip\r\nContent-Transfer-Encoding: base64\r\n"
              "Content-Transfer-Encoding: 7bit\r\n\r\n" + b64(z) + "\r\n"]), z, "python"))
    return out


def multipart_detection():
    out = []
    z = zipped("md1")
    out.append(("encoded_word_type", multipart("Content-Type: =?us-ascii?B?bXVsdGlwYXJ0L21peGVk?=; boundary=md", "md",
                                               [TEXT, zip_part(z)]), z, "thunderbird"))
    z = zipped("md2")
    out.append(("stray_characters", multipart("Content-Type: \"multipart/mixed\"; boundary=md", "md",
                                              [TEXT, zip_part(z)]), z, "thunderbird"))
    z = zipped("md3")
    out.append(("no_boundary_parameter", multipart("Content-Type: multipart/mixed", "md", [TEXT, zip_part(z)]),
                z, "thunderbird"))
    z = zipped("md4")
    out.append(("upper_case_and_comment", multipart("Content-Type: MULTIPART(x)/MIXED; boundary=md", "md",
                                                    [TEXT, zip_part(z)]), z, "thunderbird"))
    return out


def boundary_parameter():
    out = []
    forms = [
        ("quoted_name", 'multipart/mixed; "boundary"="bp1"', "bp1", "thunderbird"),
        ("comma_separator", "multipart/mixed, boundary=bp2", "bp2", "thunderbird"),
        ("single_quotes", "multipart/mixed; boundary='bp3'", "bp3", "thunderbird"),
        ("backslash_kept", 'multipart/mixed; boundary="bp\\4"', "bp\\4", "outlook"),
        ("unterminated_quote", 'multipart/mixed; boundary="bp5; charset=us-ascii', "bp5", "thunderbird"),
        ("encoded_word", 'multipart/mixed; boundary="=?us-ascii?Q?bp6?="', "bp6", "thunderbird"),
        ("rfc2231_repeated", "multipart/mixed; boundary*0=xx; boundary*0=bp; boundary*1=7", "bp7", "thunderbird"),
        ("rfc2231_utf16", "multipart/mixed; boundary*=utf-16''%00b%00p%008", "bp8", "thunderbird"),
        ("stray_backslash", "multipart/mixed; \\boundary=bp9", "bp9", "thunderbird"),
    ]
    for name, value, b, client in forms:
        z = zipped(name)
        out.append((name, multipart("Content-Type: " + value, b, [TEXT, zip_part(z)]), z, client))
    return out


def delimiter_lines():
    out = []
    z = zipped("dl1")
    s = TOP + "Content-Type: multipart/mixed; boundary=dl\r\n\r\n--dl\r\n" + TEXT + "--dl junk\r\n" + zip_part(z) + \
        "--dl--\r\n"
    out.append(("trailing_characters", s, z, "thunderbird"))
    z = zipped("dl2")
    s = TOP + "Content-Type: multipart/mixed; boundary=dl\r\n\r\n--dl\r\n" + TEXT + "--dl--\r\n--dl\r\n" + \
        zip_part(z) + "--dl--\r\n"
    out.append(("after_closing", s, z, "thunderbird"))
    z = zipped("dl3")
    lines = b64lines(z)
    half = len(lines) // 2
    s = TOP + "Content-Type: multipart/mixed; boundary=dl\r\n\r\n--dl\r\n" + TEXT + "--dl\r\n" + \
        "Content-Type: application/zip; name=a.zip\r\nContent-Transfer-Encoding: base64\r\n\r\n" + \
        "\r\n".join(lines[:half]) + "\r\n--dl\r\n" + "\r\n".join(lines[half:]) + "\r\n--dl--\r\n"
    out.append(("outer_boundary_inside_base64", s, z, "outlook"))
    z = zipped("dl4")
    s = TOP + "Content-Type: multipart/mixed; boundary=dl\r\n\r\n--dl\r\n" + TEXT + "--dl--junk\r\n" + zip_part(z) + \
        "--dl--\r\n"
    out.append(("closing_with_trailing_characters", s, z, "thunderbird"))
    return out


def fallback():
    out = []
    z = zipped("fb1")
    s = TOP + "Content-Type: multipart/mixed; boundary=never\r\n\r\n--x1\r\n" + TEXT + "--x2\r\n" + zip_part(z) + \
        "--x3--\r\n"
    out.append(("base64_run", s, z, "gmail"))
    z = zipped("fb2")
    s = TOP + "Content-Type: multipart/mixed; boundary=never\r\n\r\nSee below.\r\n\r\n" + uu(z, "a.zip")
    out.append(("uuencoded_block", s, z, "outlook"))
    z = zipped("fb3")
    s = TOP + "Content-Type: multipart/mixed; boundary=\"\"\r\n\r\n" + b64(z, 64) + "\r\n"
    out.append(("empty_boundary_base64", s, z, "gmail"))
    z = zipped("fb4")
    s = TOP + "Content-Type: multipart/mixed; boundary=never\r\n\r\n" + yenc(z, "a.zip")
    out.append(("yenc_block", s, z, "uudeview"))
    z = zipped("fb5")
    hqx = binhex(z, "a.zip")
    if hqx:
        s = TOP + "Content-Type: multipart/mixed; boundary=never\r\n\r\nSee below.\r\n\r\n" + hqx
        out.append(("binhex_block", s, z, "uudeview"))
    return out


def fallback_false_triggers():
    """Base64-like text that must not become a part."""
    armour = "-----BEGIN PGP MESSAGE-----\r\n\r\n" + b64(zipped("pgp") * 3, 64) + "\r\n-----END PGP MESSAGE-----\r\n"
    urls = "".join("https://example.org/%s?id=%d\r\n" % ("A" * 70, i) for i in range(6))
    words = "".join("%s\r\n" % ("Lorem ipsum dolor sit amet consectetur adipiscing elit sed do" * 2) for _ in range(6))
    return [(n, TOP + "Content-Type: multipart/mixed; boundary=never\r\n\r\n" + body)
            for n, body in (("pgp_armour", armour), ("long_urls", urls), ("prose", words))]


def encoded_multipart():
    out = []
    z = zipped("em1")
    inner = "--in\r\n" + zip_part(z) + "--in--\r\n"
    s = multipart("Content-Type: multipart/mixed; boundary=em", "em", [
        TEXT, "Content-Type: multipart/mixed; boundary=in\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
        b64(inner.encode()) + "\r\n"])
    out.append(("base64_part", s, z, "thunderbird"))
    z = zipped("em2")
    inner = "--in\r\n" + zip_part(z) + "--in--\r\n"
    s = multipart("Content-Type: multipart/mixed; boundary=em", "em", [
        TEXT, "Content-Type: multipart/mixed; boundary=in\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
        qp(inner.encode()) + "\r\n"])
    out.append(("qp_part", s, z, "thunderbird"))
    z = zipped("em3")
    inner = "--in\r\n" + TEXT + "--in\r\n" + zip_part(z) + "--in--\r\n"
    s = TOP + "Content-Type: multipart/mixed; boundary=in\r\nContent-Transfer-Encoding: base64\r\n\r\n" + \
        b64(inner.encode()) + "\r\n"
    out.append(("base64_message", s, z, "thunderbird"))
    return out


def transfer_encodings():
    out = []

    def one(name, cte, body, z, client):
        out.append((name, multipart("Content-Type: multipart/mixed; boundary=te", "te", [
            TEXT, "Content-Type: application/zip; name=a.zip\r\n" + cte + "\r\n\r\n" + body + "\r\n"]), z, client))

    z = zipped("te1")
    one("escaped_name", "Content-Transfer-Encoding: base\\64", b64(z), z, "thunderbird")
    z = zipped("te2")
    one("b64_alias", "Content-Transfer-Encoding: b64", b64(z), z, "thunderbird")
    z = zipped("te3")
    one("truncated_qp", "Content-Transfer-Encoding: quoted-printabl", qp(z), z, "thunderbird")
    z = zipped("te4")
    one("encoded_word_name", "Content-Transfer-Encoding: =?us-ascii?B?YmFzZTY0?=", b64(z), z, "thunderbird")
    z = zipped("te5")
    one("split_by_cr", "Content-Transfer-Encoding: base\r64", b64(z), z, "thunderbird")
    z = zipped("te6")
    one("no_colon", "Content-Transfer-Encoding base64", b64(z), z, "thunderbird")
    z = zipped("te7")
    one("both_named", "Content-Transfer-Encoding: quoted-printable base64", qp(z), z, "thunderbird")
    z = zipped("te8")
    one("yenc", "Content-Transfer-Encoding: x-yencode", yenc(z, "a.zip"), z, "uudeview")
    z = zipped("te9")
    one("gzip64", "Content-Transfer-Encoding: gzip64", b64(gzip.compress(z, mtime=0)), z, "gzip -dc")
    z = zipped("te10")
    one("unknown_name", "Content-Transfer-Encoding: x-obscure", b64(z), z, "thunderbird")
    return out


def base64_decoding():
    out = []

    def one(name, body, z, client):
        out.append((name, multipart("Content-Type: multipart/mixed; boundary=bd", "bd", [
            TEXT, "Content-Type: application/zip; name=a.zip\r\nContent-Transfer-Encoding: base64\r\n\r\n" + body +
            "\r\n"]), z, client))

    z = zipped("bd1")
    cut = 100
    one("restart_after_padding", b64(z[:cut]) + "\r\n" + b64(z[cut:]), z, "thunderbird")
    z = next(zipped("bd2" + "x" * k) for k in range(3) if len(zipped("bd2" + "x" * k)) % 3)
    one("stop_at_padding", b64(z) + "\r\n" + b64(b"decoy tail that must not count"), z, "thunderbird")
    z = zipped("bd3")
    one("comment_lines", "\r\n".join(l + " # part" for l in b64lines(z)), z, "thunderbird")
    z = zipped("bd4")
    one("begin_base64_lines", "begin-base64 644 a.zip\r\n" + b64(z) + "\r\n====", z, "uudeview")
    z = zipped("bd5")
    lines = b64lines(z)
    one("partial_quad_line", "\r\n".join(lines[:2] + ["QQ", ""] + lines[2:]), z, "thunderbird")
    return out


def quoted_printable():
    out = []

    def one(name, body, z, client):
        out.append((name, multipart("Content-Type: multipart/mixed; boundary=qp", "qp", [
            TEXT, "Content-Type: application/zip; name=a.zip\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
            body + "\r\n"]), z, client))

    z = zipped("qp1")
    one("padded_soft_breaks", qp(z).replace("=\r\n", "=  \r\n"), z, "thunderbird")
    z = zipped("qp2")
    one("tab_padded_soft_breaks", qp(z).replace("=\r\n", "=\t\r\n"), z, "thunderbird")
    z = zipped("qp3 =GG=ZZ")
    one("literal_equals", qp(z).replace("=3DGG", "=GG").replace("=3DZZ", "=ZZ"), z, "python")
    return out


def long_headers():
    out = []
    z = zipped("lh1")
    s = TOP.replace("Subject: invoice", "Subject: " + "x" * (1 << 20)) + \
        "Content-Type: multipart/mixed; boundary=lh\r\n\r\n--lh\r\n" + TEXT + "--lh\r\n" + zip_part(z) + "--lh--\r\n"
    out.append(("one_mib_subject", s, z, "python"))
    z = zipped("lh2")
    s = multipart("Content-Type: multipart/mixed; boundary=lh", "lh",
                  [TEXT, "X-Filler: " + "y" * (1 << 20) + "\r\n" + zip_part(z)])
    out.append(("one_mib_part_header", s, z, "python"))
    z = zipped("lh3")
    s = TOP + "X-A: " + "a" * 200000 + "\r\nX-B: " + "b" * 200000 + "\r\n" + \
        "Content-Type: multipart/mixed; boundary=lh\r\n\r\n--lh\r\n" + TEXT + "--lh\r\n" + zip_part(z) + "--lh--\r\n"
    out.append(("two_long_lines", s, z, "python"))
    return out


def zip_in_decoded():
    """Decoded members holding junk before the archive or a decoy after it:
    listed and handed on as they are."""
    out = []
    for name, wrap in (("junk_before", lambda z: b"MZ junk " * 40 + z),
                       ("decoy_after", lambda z: z + zipped("decoy")),
                       ("both", lambda z: b"\0" * 100 + z + zipped("decoy2"))):
        z = zipped("zd-" + name)
        data = wrap(z)
        s = multipart("Content-Type: multipart/mixed; boundary=zd", "zd", [TEXT, zip_part(data)])
        out.append((name, s, data, "python"))
    return out


RULES = [
    ("c01_header_block", header_block),
    ("c02_duplicates", duplicates),
    ("c03_multipart_detection", multipart_detection),
    ("c04_boundary_parameter", boundary_parameter),
    ("c05_delimiter_lines", delimiter_lines),
    ("c06_fallback", fallback),
    ("c07_encoded_multipart", encoded_multipart),
    ("c08_transfer_encodings", transfer_encodings),
    ("c09_base64_decoding", base64_decoding),
    ("c10_quoted_printable", quoted_printable),
    ("c11_long_headers", long_headers),
    ("c12_zip_in_decoded", zip_in_decoded),
]


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    outdir = sys.argv[1]
    os.makedirs(outdir, exist_ok=True)
    manifest = {}
    for rule, gen in RULES:
        for name, mail, attachment, client in gen():
            fn = "%s__%s.eml" % (rule, name)
            with open(os.path.join(outdir, fn), "wb") as f:
                f.write(mail.encode("latin-1"))
            manifest[fn] = {"rule": rule, "attachment": sha(attachment), "client": client}
        mail, z, members = valid(rule)
        fn = "%s__control.eml" % rule
        with open(os.path.join(outdir, fn), "wb") as f:
            f.write(mail.encode("latin-1"))
        manifest[fn] = {"rule": rule, "control": True, "attachment": sha(z), "members": members}
    for name, mail in fallback_false_triggers():
        fn = "c06_fallback__clean_%s.eml" % name
        with open(os.path.join(outdir, fn), "wb") as f:
            f.write(mail.encode("latin-1"))
        manifest[fn] = {"rule": "c06_fallback", "clean": True}
    with open(os.path.join(outdir, "manifest.json"), "w") as f:
        json.dump(manifest, f, indent=1, sort_keys=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
