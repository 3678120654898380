#!/usr/bin/env python3
"""The evasive mails of evasion.py listed through the unpacker set.

    evasion_test.py UNPACK_DUMP [unittest options]

One test class per rule. For every variant the hidden ZIP must be among the
members at some depth (and the test file inside it); the rule's valid
control mail must keep its exact member list; base64-like text must not
become a part. Peers we did not write read the same mails: Python's email
(policies compat32 and default) as one client's reading, and uudeview,
base64 -d -i, python3 -m quopri and gzip -dc on the encoded attachments
where the rule's encoding is theirs. Each variant names the widespread
client known to show its attachment (manifest "client").
"""
import email
import email.policy
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import evasion  # noqa: E402

MEMBER = re.compile(r"^member (\S+) (\d+) (\d+) (\S+) (.*)$")
TOOL = None
MAILS = None
MANIFEST = {}
EICAR = hashlib.sha256(evasion.test_string()).hexdigest()


def sha(data):
    return hashlib.sha256(data).hexdigest()


def ours(path):
    """(members: list of (id, code, name, sha)), listing text."""
    with tempfile.TemporaryDirectory() as d:
        res = subprocess.run([TOOL, "--depth", "8", "--out", d, path], capture_output=True, timeout=300)
        text = res.stdout.decode("latin-1")
        out = []
        for line in text.splitlines():
            m = MEMBER.match(line)
            if not m:
                continue
            blob = os.path.join(d, m.group(1) + ".bin")
            digest = None
            if m.group(2) == "0" and os.path.exists(blob):
                with open(blob, "rb") as f:
                    digest = sha(f.read())
            out.append((m.group(1), int(m.group(2)), m.group(5), digest))
        return out, text


def python_leaves(data):
    found = set()
    for pol in (email.policy.compat32, email.policy.default):
        try:
            msg = email.message_from_bytes(data, policy=pol)
            for part in msg.walk():
                if part.is_multipart():
                    continue
                body = part.get_payload(decode=True)
                if body:
                    found.add(sha(body))
        except Exception:  # a client that fails on the mail shows nothing
            pass
    return found


def files_of(rule, control=False, clean=False):
    return sorted(n for n, m in MANIFEST.items()
                  if m["rule"] == rule and bool(m.get("control")) == control and bool(m.get("clean")) == clean)


class RuleCase:
    rule = None

    def test_attachment_is_found(self):
        names = files_of(self.rule)
        self.assertGreaterEqual(len(names), 3, "fewer than three variants")
        for name in names:
            with self.subTest(variant=name, client=MANIFEST[name]["client"]):
                members, text = ours(os.path.join(MAILS, name))
                digests = {m[3] for m in members}
                self.assertIn(MANIFEST[name]["attachment"], digests, "attachment not listed:\n" + text)
                if not self.rule.startswith("c12"):
                    self.assertIn(EICAR, digests, "the archive was not opened:\n" + text)

    def test_control_keeps_its_members(self):
        for name in files_of(self.rule, control=True):
            members, text = ours(os.path.join(MAILS, name))
            top = [(m[2], m[3]) for m in members if "." not in m[0]]
            want = [tuple(x) for x in MANIFEST[name]["members"]]
            self.assertEqual(len(top), len(want), text)
            for (gn, gs), (wn, ws) in zip(top, want):
                self.assertEqual(gn, wn, text)
                if ws:
                    self.assertEqual(gs, ws, text)
            # Python's email shows the same attachment in the control.
            with open(os.path.join(MAILS, name), "rb") as f:
                self.assertIn(MANIFEST[name]["attachment"], python_leaves(f.read()))

    def test_python_reading(self):
        # Where Python's email is the client that shows the attachment, its
        # reading must give the generator's bytes, so that the variant is
        # shown to be visible to a client and not merely made up here.
        for name in files_of(self.rule):
            if MANIFEST[name]["client"] != "python":
                continue
            with self.subTest(variant=name):
                with open(os.path.join(MAILS, name), "rb") as f:
                    self.assertIn(MANIFEST[name]["attachment"], python_leaves(f.read()))


def peer(cmd, data):
    if not shutil.which(cmd[0]):
        raise unittest.SkipTest("%s is not installed" % cmd[0])
    res = subprocess.run(cmd, input=data, capture_output=True, timeout=60)
    return res.stdout


def body_of(name, closing):
    """The encoded text of a variant's attachment (the last part), up to the closing delimiter."""
    with open(os.path.join(MAILS, name), "rb") as f:
        data = f.read()
    start = data.find(b"\r\n\r\n", data.rfind(b"Content-Transfer-Encoding")) + 4
    return data[start:data.rfind(closing)]


class C01HeaderBlock(RuleCase, unittest.TestCase):
    rule = "c01_header_block"


class C02Duplicates(RuleCase, unittest.TestCase):
    rule = "c02_duplicates"


class C03MultipartDetection(RuleCase, unittest.TestCase):
    rule = "c03_multipart_detection"


class C04BoundaryParameter(RuleCase, unittest.TestCase):
    rule = "c04_boundary_parameter"


class C05DelimiterLines(RuleCase, unittest.TestCase):
    rule = "c05_delimiter_lines"


class C06Fallback(RuleCase, unittest.TestCase):
    rule = "c06_fallback"

    def test_base64_like_text_is_no_part(self):
        names = files_of(self.rule, clean=True)
        self.assertGreaterEqual(len(names), 3)
        for name in names:
            with self.subTest(variant=name):
                members, text = ours(os.path.join(MAILS, name))
                self.assertEqual([m for m in members if m[1] == 0], [], text)

    def test_uudeview_reads_the_blocks(self):
        # uudeview finds uuencoded, yEnc and BinHex blocks wherever they stand.
        if not shutil.which("uudeview"):
            self.skipTest("uudeview is not installed")
        names = ["c06_fallback__uuencoded_block.eml", "c06_fallback__yenc_block.eml",
                 "c08_transfer_encodings__yenc.eml"]
        if "c06_fallback__binhex_block.eml" in MANIFEST:  # made when macutils' binhex is installed
            names.append("c06_fallback__binhex_block.eml")
        for name in names:
            with tempfile.TemporaryDirectory() as d:
                subprocess.run(["uudeview", "-i", "-q", "-p", d + "/", os.path.join(MAILS, name)],
                               capture_output=True, timeout=60)
                got = set()
                for f in os.listdir(d):
                    with open(os.path.join(d, f), "rb") as fh:
                        got.add(sha(fh.read()))
                self.assertIn(MANIFEST[name]["attachment"], got, name)


class C07EncodedMultipart(RuleCase, unittest.TestCase):
    rule = "c07_encoded_multipart"


class C08TransferEncodings(RuleCase, unittest.TestCase):
    rule = "c08_transfer_encodings"

    def test_peers_decode_the_bodies(self):
        name = "c08_transfer_encodings__gzip64.eml"
        packed = peer(["base64", "-d", "-i"], body_of(name, b"\r\n--te--"))
        self.assertEqual(sha(peer(["gzip", "-dc"], packed)), MANIFEST[name]["attachment"])
        name = "c08_transfer_encodings__truncated_qp.eml"
        plain = peer([sys.executable, "-m", "quopri", "-d"], body_of(name, b"\r\n--te--"))
        self.assertEqual(sha(plain), MANIFEST[name]["attachment"])


class C09Base64Decoding(RuleCase, unittest.TestCase):
    rule = "c09_base64_decoding"

    def test_base64_d_i_reads_up_to_the_padding(self):
        # base64 -d -i ends the stream at its padding, as the stop reading does.
        name = "c09_base64_decoding__stop_at_padding.eml"
        body = body_of(name, b"\r\n--bd--")
        end = body.find(b"=")
        while body[end:end + 1] == b"=":
            end += 1
        self.assertEqual(sha(peer(["base64", "-d", "-i"], body[:end])), MANIFEST[name]["attachment"])


class C10QuotedPrintable(RuleCase, unittest.TestCase):
    rule = "c10_quoted_printable"

    def test_quopri_agrees(self):
        # quopri leaves the transport padding in; RFC 2045 has decoders drop
        # trailing blanks first, which is done here before quopri reads it.
        for name in files_of(self.rule):
            with self.subTest(variant=name):
                body = b"\r\n".join(l.rstrip(b" \t") for l in body_of(name, b"\r\n--qp--").split(b"\r\n"))
                plain = peer([sys.executable, "-m", "quopri", "-d"], body)
                self.assertEqual(sha(plain), MANIFEST[name]["attachment"])


class C11LongHeaders(RuleCase, unittest.TestCase):
    rule = "c11_long_headers"


class C12ZipInDecoded(RuleCase, unittest.TestCase):
    rule = "c12_zip_in_decoded"


def main():
    global TOOL, MAILS, MANIFEST
    if len(sys.argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    TOOL = sys.argv.pop(1)
    with tempfile.TemporaryDirectory() as d:
        MAILS = d
        subprocess.run([sys.executable, os.path.join(HERE, "evasion.py"), d], check=True)
        with open(os.path.join(d, "manifest.json")) as f:
            MANIFEST = json.load(f)
        prog = unittest.main(exit=False, verbosity=2)
        return 0 if prog.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
