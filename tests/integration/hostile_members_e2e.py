"""Hostile archives through vl_velto with the real engine and the sample
database: a member whose archive announces far more than it holds, a member
too large for the temporary folder, and a test virus nested past the depth
limit. Each run has a working directory of its own, a copy of the database,
an IPC namespace of its own and, where the case needs one, a small private
file system as the engine's temporary folder (root and unshare -m).

Run by ctest with the same environment as tests/filter/test_vl_velto.py."""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "filter"))

import test_vl_velto  # noqa: E402
from mailserver import EICAR, Case, make_zip  # noqa: E402

VIRUS = "REJECT - Virus detected (EICAR-Test-File)"
ANNOUNCED = 255 << 20


def lying_zip(path, name, data, announced):
    """A deflated member whose local and central headers announce `announced`
    bytes for `data`, then the test virus as a second member."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(name, data)
        z.writestr("b.com", EICAR)
    with open(path, "rb") as f:
        raw = bytearray(f.read())
    # The first member's local header is at 0; its uncompressed size at 22.
    assert raw[:4] == b"PK\x03\x04"
    struct.pack_into("<I", raw, 22, announced)
    central = raw.index(b"PK\x01\x02")
    struct.pack_into("<I", raw, central + 24, announced)
    with open(path, "wb") as f:
        f.write(raw)
    return bytes(raw)


class HostileMembers(Case):
    def setUp(self):
        super().setUp()
        if shutil.which("zip") is None:
            self.skipTest("zip is not installed")
        self.lib, self.db = test_vl_velto.real_engine()

    def engine_server(self, **kw):
        s = self.server(start=False, engine_dir=self.lib, ipc=True, **kw)
        with open(self.db, "rb") as f:
            s.write("data/400.vps", f.read())
        return s

    def scan(self, s, path):
        s.start()
        reply = s.command("1 SCAN %s /e" % path)
        self.assertEqual(s.quit(), (0, ""))
        left = [os.path.join(r, f) for r, _, files in os.walk(s.path("tmp")) for f in files]
        self.assertEqual(left, [])
        return reply, s.log()

    def test_a_failing_member_does_not_hide_the_next(self):
        """A 1 MiB temporary folder. The lie: the archive announces 255 MiB
        for a member of a few hundred bytes, which must not be reserved. The
        real thing: 4 MiB of zeros that do not fit, reported with 42058 while
        the member behind it is still scanned."""
        cases = [
            ("an announced size that is a lie",
             lambda d: lying_zip(os.path.join(d, "v.zip"), "a.bin", b"hello " * 50, ANNOUNCED),
             None),
            ("a member larger than the temporary folder",
             lambda d: make_zip(d, "v.zip", {"a.bin": b"\0" * (4 << 20), "b.com": EICAR.encode()},
                                level=9),
             ":Err: velto: Error (0x0000a44a) while scanning %s/v.zip/a.bin\n"),
        ]
        for name, archive, report in cases:
            with self.subTest(case=name):
                s = self.engine_server(ini="LOG_LEVEL debug\n", tmpfs=1 << 20)
                data = archive(s.dir)
                # Python's reader sees the members in this order and sizes.
                with zipfile.ZipFile(os.path.join(s.dir, "v.zip")) as z:
                    infos = z.infolist()
                self.assertEqual([i.filename for i in infos], ["a.bin", "b.com"])
                self.assertGreater(infos[0].file_size, 1 << 20)
                m = s.message("m.eml", attachments=[("v.zip", data)])
                reply, log = self.scan(s, m)
                self.assertEqual(reply, "1 " + VIRUS)
                found = log.index(":dbg: Virus EICAR-Test-File detected in %s/v.zip/b.com\n" % m)
                if report:
                    self.assertLess(log.index(report % m), found)

    def test_the_depth_limit_is_unmonitorable(self):
        """The test virus (padded, so that deflate hides it) zipped 32 and 33
        times; the filter descends 32 levels."""
        work = tempfile.mkdtemp(prefix="vl_velto_deep_")
        self.addCleanup(shutil.rmtree, work, True)
        os.chmod(work, 0o755)
        with open(os.path.join(work, "l0.com"), "w") as f:
            f.write(EICAR + " " * 2000)
        prev, chain = "l0.com", {}
        for level in range(1, 34):
            name = "z%d.zip" % level
            subprocess.run(["zip", "-q", "-9", name, prev], cwd=work, check=True)
            chain[level] = os.path.join(work, name)
            prev = name
        inner33 = chain[33] + "".join("/z%d.zip" % n for n in range(32, 0, -1))
        warning = ":Err: velto: Warning (0x0000a448 - Unmonitorable content) while scanning %s\n"
        cases = [
            (32, "", VIRUS, None),
            (33, "", "REJECT - Warning - Unmonitorable content", warning % inner33),
            (33, "VIRUS_ALLOW_UNMONITORABLE true\n", "OK - Message is clean", None),
        ]
        for depth, ini, want, report in cases:
            with self.subTest(depth=depth, ini=ini):
                s = self.engine_server(ini="LOG_LEVEL debug\n" + ini)
                reply, log = self.scan(s, chain[depth])
                self.assertEqual(reply, "1 " + want)
                if report:
                    self.assertIn(report, log)


if __name__ == "__main__":
    unittest.main()
