#!/usr/bin/env python3
"""Writes the MIME test mails into a folder.

    mkmail.py OUTDIR

Every attachment's bytes are made here at run time: the standard antivirus
test string (put together from pieces, so that no file of the source tree
carries it), then pseudo-random bytes, a run of zeros and a run of 0x90
bytes (the BinHex run marker), different for every attachment.

The well-formed mails are written with Python's email package; the forms
that hide attachments from scanners (odd parameter forms, unclosed nested
multiparts, long lines, blocks in text parts, archives that start with a
mail) are rebuilt here byte by byte. OUTDIR/manifest.json tells the oracle
(mime_oracle.py) what each file must give beyond what Python's email and
uudeview find in it.
"""
import base64
import binascii
import hashlib
import io
import json
import os
import random
import shutil
import subprocess
import sys
import tarfile
import tempfile
import zipfile
from email import policy
from email.message import EmailMessage
from email.mime.application import MIMEApplication
from email.mime.base import MIMEBase
from email.mime.message import MIMEMessage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText


def test_string():
    # The EICAR test file, joined at run time.
    parts = ["X5O!P%@AP[4\\PZX54(P^)7CC)7}$", "EICAR-STANDARD-", "ANTIVIRUS-TEST-FILE!$H+H*"]
    return "".join(parts).encode("ascii")


def payload(tag, size=4000):
    rnd = random.Random(hashlib.sha256(tag.encode()).digest())
    body = bytes(rnd.getrandbits(8) for _ in range(size))
    return test_string() + b"\r\n" + body + b"\0" * 300 + b"\x90" * 50 + tag.encode()


def b64(data, width=76):
    text = base64.b64encode(data).decode()
    return "\n".join(text[i:i + width] for i in range(0, len(text), width))


def qp_binary(data):
    """Quoted-printable that keeps binary bytes: CR and LF are escaped too
    (Python's encoder turns them into line breaks)."""
    out, line = [], ""
    for b in data:
        c = chr(b) if 33 <= b <= 126 and b != 61 else "=%02X" % b
        if len(line) + len(c) > 75:
            out.append(line + "=")
            line = ""
        line += c
    out.append(line)
    return "\n".join(out)


def uuencode(data, name, nl="\n"):
    lines = ["begin 644 %s" % name]
    for i in range(0, len(data), 45):
        lines.append(binascii.b2a_uu(data[i:i + 45], backtick=True).decode().rstrip("\n"))
    lines += ["`", "end"]
    return nl.join(lines) + nl


def binhex(data, name):
    """BinHex text made by macutils' binhex (run-length coded, with CRCs)."""
    tool = shutil.which("binhex")
    if not tool:
        return None
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, name)
        with open(path, "wb") as f:
            f.write(data)
        out = subprocess.run([tool, "-d", name], cwd=d, capture_output=True, check=True).stdout
    return out.decode("ascii")


class Maker:
    def __init__(self, out):
        self.out = out
        self.manifest = {}

    def put(self, name, data, **expect):
        if isinstance(data, str):
            data = data.encode("latin-1")
        with open(os.path.join(self.out, name), "wb") as f:
            f.write(data)
        self.manifest[name] = expect

    def hashes(self, *blobs):
        return [hashlib.sha256(b).hexdigest() for b in blobs]


def well_formed(m):
    # Base64 and quoted-printable attachments beside a text part.
    p1, p2 = payload("b64"), payload("qp")
    msg = MIMEMultipart()
    msg["Subject"] = "two attachments"
    msg.attach(MIMEText("see attached\n"))
    msg.attach(MIMEApplication(p1, Name="one.bin"))
    qp = MIMEBase("application", "octet-stream")
    qp.set_payload(qp_binary(p2))
    qp["Content-Transfer-Encoding"] = "quoted-printable"
    qp.add_header("Content-Disposition", "attachment", filename="two.bin")
    msg.attach(qp)
    m.put("base64_qp.eml", msg.as_bytes(), payloads=m.hashes(p1, p2))

    # Nested multiparts and an attached message with its own attachment.
    p3, p4, p5 = payload("nested-a"), payload("nested-b"), payload("inner-mail")
    inner = EmailMessage()
    inner["Subject"] = "inner"
    inner.set_content("inner text\n")
    inner.add_attachment(p5, maintype="application", subtype="octet-stream", filename="inner.bin")
    alt = MIMEMultipart("alternative")
    alt.attach(MIMEText("plain\n"))
    alt.attach(MIMEText("<p>html</p>\n", "html"))
    mixed = MIMEMultipart("mixed")
    mixed.attach(MIMEApplication(p3, Name="a.bin"))
    mixed.attach(MIMEApplication(p4, Name="b.bin"))
    top = MIMEMultipart()
    top["Subject"] = "nested"
    top.attach(alt)
    top.attach(mixed)
    top.attach(MIMEMessage(inner))
    m.put("nested.eml", top.as_bytes(policy=policy.SMTP), payloads=m.hashes(p3, p4, p5))

    # A single-part message that is the attachment.
    p6 = payload("single")
    single = EmailMessage()
    single["Subject"] = "single"
    single.set_content(p6, maintype="application", subtype="x-msdownload", filename="setup.exe")
    m.put("single_part.eml", single.as_bytes(), payloads=m.hashes(p6))

    # An x-uuencode part of a multipart message.
    p7 = payload("uu-part")
    text = ("From: a@example.org\nSubject: uu part\nMIME-Version: 1.0\n"
            "Content-Type: multipart/mixed; boundary=\"XX\"\n\n--XX\nContent-Type: text/plain\n\nhi\n"
            "--XX\nContent-Type: application/octet-stream; name=\"u.bin\"\n"
            "Content-Transfer-Encoding: x-uuencode\n\n" + uuencode(p7, "u.bin") + "--XX--\n")
    m.put("uu_part.eml", text, payloads=m.hashes(p7))

    # A BinHex part (macutils) in a multipart message, CRLF line breaks.
    p8 = payload("binhex-part")
    hqx = binhex(p8, "mac.bin")
    if hqx is not None:
        text = ("From: a@example.org\r\nSubject: binhex\r\nMIME-Version: 1.0\r\n"
                "Content-Type: multipart/mixed; boundary=\"=_b\"\r\n\r\n--=_b\r\n"
                "Content-Type: text/plain\r\n\r\nmac file\r\n--=_b\r\n"
                "Content-Type: application/mac-binhex40; name=\"mac.bin\"\r\n\r\n"
                + hqx.replace("\n", "\r\n") + "--=_b--\r\n")
        m.put("binhex_part.eml", text, payloads=m.hashes(p8))

    # Plain mails (no Content-Type) carrying a uuencoded file and BinHex.
    p9, p10 = payload("plain-uu"), payload("plain-hqx")
    text = "From: a@example.org\nSubject: plain uu\n\nhere it is\n\n" + uuencode(p9, "plain.exe") + "bye\n"
    m.put("plain_uu.eml", text, payloads=m.hashes(p9))
    hqx = binhex(p10, "plain.hqx.bin")
    if hqx is not None:
        text = "From: a@example.org\nSubject: plain binhex\n\n" + hqx + "\nbye\n"
        m.put("plain_binhex.eml", text, payloads=m.hashes(p10))

    # A plain message that quotes a MIME message in its body.
    p11 = payload("quoted")
    text = ("From: a@example.org\nSubject: Fwd\n\n"
            "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"Q\"\n\n"
            "--Q\nContent-Type: text/plain\n\nforwarded\n"
            "--Q\nContent-Type: application/octet-stream; name=\"q.bin\"\n"
            "Content-Transfer-Encoding: base64\n\n" + b64(p11) + "\n--Q--\n")
    m.put("quoted.eml", text, payloads=m.hashes(p11), skip_python=True)


def header_forms(m):
    """Parameter forms that a reader taking the first 'boundary=' loses."""
    def mail(ct, boundary, tag, extra=""):
        p = payload(tag)
        text = ("From: a@example.org\nSubject: %s\nMIME-Version: 1.0\nContent-Type: %s\n%s\n"
                "--%s\nContent-Type: text/plain\n\ntext\n"
                "--%s\nContent-Type: application/octet-stream\n"
                "Content-Disposition: attachment; filename=\"%s.bin\"\n"
                "Content-Transfer-Encoding: base64\n\n%s\n--%s--\n"
                % (tag, ct, extra, boundary, boundary, tag, b64(p), boundary))
        m.put(tag + ".eml", text, payloads=m.hashes(p))

    mail('multipart/mixed; x="boundary=z"; boundary=b', "b", "param_in_quotes")
    mail("multipart/mixed; boundary=b;x=y", "b", "param_semicolon")
    mail('multipart/mixed; boundary="=?utf-8?q?abc?="', "=?utf-8?q?abc?=", "param_encoded_word")
    mail('multipart/mixed; boundary*0="ab"; boundary*1="cd"', "abcd", "param_rfc2231")
    mail('multipart/mixed;\n boundary="folded"', "folded", "param_folded")

    # RFC 2231 file name.
    p = payload("rfc2231-name")
    text = ("From: a@example.org\nSubject: 2231\nMIME-Version: 1.0\n"
            "Content-Type: multipart/mixed; boundary=b\n\n--b\n"
            "Content-Type: application/octet-stream\n"
            "Content-Disposition: attachment; filename*=utf-8''na%20me.bin\n"
            "Content-Transfer-Encoding: base64\n\n" + b64(p) + "\n--b--\n")
    m.put("name_rfc2231.eml", text, payloads=m.hashes(p))

    # A media type that only contains "multipart" is a single part.
    p = payload("x-multipart")
    text = ("From: a@example.org\nSubject: x-multipart\nMIME-Version: 1.0\n"
            "Content-Type: application/x-multipart-mixed; boundary=b\n"
            "Content-Transfer-Encoding: base64\n\n" + b64(p) + "\n")
    m.put("x_multipart.eml", text, payloads=m.hashes(p))

    # The header block ends with a line of one space.
    p = payload("space-terminator")
    text = ("From: a@example.org\nSubject: space\nContent-Type: application/octet-stream; name=s.bin\n"
            "Content-Transfer-Encoding: base64\n \n" + b64(p) + "\n")
    # Python keeps the space in the encoding's value ("base64\\n ") and so
    # does not decode the body; mail clients do.
    m.put("space_terminator.eml", text, payloads=m.hashes(p), skip_python=True)


def structure_forms(m):
    # An inner multipart that is never closed: the outer parts after it count.
    p1, p2 = payload("unclosed-1"), payload("unclosed-2")
    text = ("From: a@example.org\nSubject: unclosed\nMIME-Version: 1.0\n"
            "Content-Type: multipart/mixed; boundary=outer\n\n--outer\n"
            "Content-Type: multipart/alternative; boundary=inner\n\n--inner\n"
            "Content-Type: application/octet-stream; name=i.bin\nContent-Transfer-Encoding: base64\n\n"
            + b64(p1) + "\n--outer\n"
            "Content-Type: application/octet-stream; name=o.bin\nContent-Transfer-Encoding: base64\n\n"
            + b64(p2) + "\n--outer--\n")
    m.put("unclosed_inner.eml", text, payloads=m.hashes(p1, p2))

    # An inner multipart whose boundary never occurs.
    p3 = payload("never")
    text = ("From: a@example.org\nSubject: never\nMIME-Version: 1.0\n"
            "Content-Type: multipart/mixed; boundary=outer\n\n--outer\n"
            "Content-Type: multipart/mixed; boundary=nowhere\n\njust text\n--outer\n"
            "Content-Type: application/octet-stream; name=n.bin\nContent-Transfer-Encoding: base64\n\n"
            + b64(p3) + "\n--outer--\n")
    m.put("inner_never.eml", text, payloads=m.hashes(p3))

    # A base64 line of 64 KiB whose end spells the boundary: the rest of a cut
    # line is no boundary line.
    p4, p5 = payload("long-line", 50000)[:49152], payload("after-long")
    long_line = base64.b64encode(p4).decode()  # 65536 characters
    text = ("From: a@example.org\nSubject: long\nMIME-Version: 1.0\n"
            "Content-Type: multipart/mixed; boundary=LB\n\n--LB\n"
            "Content-Type: application/octet-stream; name=l.bin\nContent-Transfer-Encoding: base64\n\n"
            + long_line + "--LB\n"
            "--LB\nContent-Type: application/octet-stream; name=m.bin\nContent-Transfer-Encoding: base64\n\n"
            + b64(p5) + "\n--LB--\n")
    # "LB" behind the data decodes to one more byte, ','.
    # uudeview reads the cut line its own way.
    m.put("long_line.eml", text, payloads=m.hashes(p4 + b",", p5), skip_uudeview=True)

    # 300 KiB of header lines: no member, but the object is unmonitorable.
    text = "From: a@example.org\nSubject: big\n" + "".join(
        "X-Filler-%06d: %s\n" % (i, "y" * 60) for i in range(4700)) + \
        "Content-Type: application/octet-stream; name=big.bin\nContent-Transfer-Encoding: base64\n\n" + \
        b64(payload("big-header")) + "\n"
    m.put("big_header.eml", text, code=42056, skip_python=True, skip_uudeview=True)


def text_blocks(m):
    # uuencoded file inside a text/plain single-part mail.
    p1 = payload("text-plain-uu")
    text = ("From: a@example.org\nSubject: uu in text\nMIME-Version: 1.0\n"
            "Content-Type: text/plain; charset=us-ascii\n\nlook:\n\n" + uuencode(p1, "t.exe") + "\n")
    m.put("text_plain_uu.eml", text, payloads=m.hashes(p1))

    # macutils BinHex inside a text part of a multipart mail.
    p2 = payload("text-part-binhex")
    hqx = binhex(p2, "tp.bin")
    if hqx is not None:
        text = ("From: a@example.org\nSubject: binhex in text part\nMIME-Version: 1.0\n"
                "Content-Type: multipart/mixed; boundary=TP\n\n--TP\nContent-Type: text/plain\n\n"
                "before\n" + hqx + "after\n--TP--\n")
        m.put("text_part_binhex.eml", text, payloads=m.hashes(p2))

    # uuencoded file in a quoted-printable text part: found in the decoded part.
    p3 = payload("qp-text-uu")
    import quopri
    body = quopri.encodestring(("see below\n" + uuencode(p3, "qp.exe")).encode()).decode()
    text = ("From: a@example.org\nSubject: uu in qp text\nMIME-Version: 1.0\n"
            "Content-Type: multipart/mixed; boundary=QT\n\n--QT\nContent-Type: text/plain\n"
            "Content-Transfer-Encoding: quoted-printable\n\n" + body + "\n--QT--\n")
    m.put("qp_text_uu.eml", text, payloads=m.hashes(p3))


def archives(m):
    """A tar and a stored ZIP whose first member is a mail: not mails."""
    p = payload("in-archive")
    inner = io.BytesIO()
    with zipfile.ZipFile(inner, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("payload.exe", p)
    mail = b"From: a@example.org\nSubject: first member\n\nhello\n"
    tbuf = io.BytesIO()
    with tarfile.open(fileobj=tbuf, mode="w", format=tarfile.USTAR_FORMAT) as t:
        for name, data in (("note.eml", mail), ("inner.zip", inner.getvalue())):
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mtime = 1000000000
            t.addfile(info, io.BytesIO(data))
    m.put("mail_first.tar", tbuf.getvalue(), not_mime=True, skip_python=True, skip_uudeview=True)
    zbuf = io.BytesIO()
    with zipfile.ZipFile(zbuf, "w", zipfile.ZIP_STORED) as z:
        z.writestr("note.eml", mail)
        z.writestr("inner.zip", inner.getvalue())
    m.put("mail_first.zip", zbuf.getvalue(), not_mime=True, payloads=m.hashes(p), skip_python=True,
          skip_uudeview=True)


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    out = sys.argv[1]
    random.seed(2047)  # the email package draws its boundaries from it
    os.makedirs(out, exist_ok=True)
    m = Maker(out)
    well_formed(m)
    header_forms(m)
    structure_forms(m)
    text_blocks(m)
    archives(m)
    with open(os.path.join(out, "manifest.json"), "w") as f:
        json.dump(m.manifest, f, indent=1, sort_keys=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
