"""vl_velto against hostile input and hostile neighbours, with fixtures made
at test time: messages that are FIFOs or devices, links planted in the
working directory, folders that others can write, control bytes in
commands. The stub engine answers where the engine's own scan does not
matter; the real engine and the sample database where it does."""

import errno
import hashlib
import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest

from mailserver import EICAR, IS_ROOT, NOBODY, Case
from test_vl_velto import real_engine

# The filter's user in these runs: nobody when the tests run as root.
AS_NOBODY = IS_ROOT and NOBODY is not None


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def folder_bytes(path):
    total = 0
    for root, dirs, files in os.walk(path):
        for f in files:
            total += os.lstat(os.path.join(root, f)).st_size
    return total


class HostileCase(Case):
    def setUp(self):
        super().setUp()
        # Link targets and other users' files live outside the working
        # directory, which is handed to the filter's user as a whole.
        self.outside = tempfile.mkdtemp(prefix="vl_velto_outside_")
        os.chmod(self.outside, 0o755)

    def tearDown(self):
        super().tearDown()
        shutil.rmtree(self.outside, ignore_errors=True)

    def victim(self, name, data, mode=0o600):
        p = os.path.join(self.outside, name)
        with open(p, "wb") as f:
            f.write(data)
        os.chmod(p, mode)
        return p

    def assert_untouched(self, path, data, mode=0o600):
        st = os.lstat(path)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), data, path)
        self.assertEqual(stat.S_IMODE(st.st_mode), mode, path)

    def keep_owner(self, s, path, uid):
        """path stays uid's when the working directory is handed to the
        filter's user at the start."""
        hand_over = s._prepare

        def prepare():
            hand_over()
            os.chown(path, uid, uid)

        s._prepare = prepare

    def failing(self, s, name="m.eml"):
        """A message the stub answers with a scan error, so it is stored."""
        return s.message(name, stub=["code 12 -"])


class Messages(HostileCase):
    """Messages that are no regular file, with the real engine."""

    def engine_server(self, **kw):
        lib, db = real_engine()
        s = self.server(start=False, engine_dir=lib, ipc=True, **kw)
        with open(db, "rb") as f:
            s.write("data/400.vps", f.read())
        return s

    def test_fifo_then_eicar(self):
        s = self.engine_server()
        fifo = s.path("fifo")
        os.mkfifo(fifo, 0o644)
        eicar = s.write("eicar.eml", "see below\n" + EICAR + "\n")
        env = s.write("env", "MAIL FROM:<a@b>\n")
        s.start()
        # Both lines at once: the second waits for the first.
        s.send("1 SCAN %s %s" % (fifo, env))
        s.send("2 SCAN %s %s" % (eicar, env))
        self.assertTrue(s.reply(timeout=60).startswith("1 OK - Velto error ("))
        self.assertEqual(s.reply(timeout=60), "2 REJECT - Virus detected (EICAR-Test-File)")
        self.assertEqual(s.quit(), (0, ""))
        self.assertIn(":Err: Storage of message (%s) failure: copy %s velto/velto_failure_1.msg "
                      "failed not a regular file\n" % (fifo, fifo), s.log())
        self.assertEqual(os.listdir(s.path("velto")), [])
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))

    def test_devices(self):
        s = self.engine_server()
        env = s.write("env", "MAIL FROM:<a@b>\n")
        eicar = s.write("eicar.eml", EICAR)
        s.start()
        for i, dev in enumerate(("/dev/zero", "/dev/urandom", "/dev/null"), 1):
            with self.subTest(dev=dev):
                reply = s.command("%d SCAN %s %s" % (i, dev, env), timeout=60)
                self.assertTrue(reply.startswith("%d OK - Velto error (" % i), reply)
                self.assertLess(folder_bytes(s.path("velto")), 1 << 20)
        self.assertEqual(s.command("9 SCAN %s %s" % (eicar, env), timeout=60),
                         "9 REJECT - Virus detected (EICAR-Test-File)")
        self.assertEqual(s.quit(), (0, ""))
        self.assertEqual(os.listdir(s.path("velto")), [])
        self.assertIn("velto/velto_failure_1.msg failed not a regular file\n", s.log())

    def test_database_checksum(self):
        s = self.engine_server()
        rc, out = s.run(["-version"])
        self.assertEqual(rc, 0)
        # Standard output is the two lines it always was.
        self.assertRegex(out, r"^vl_velto version 1\.1 \nVELTO virus database version "
                              r"[0-9a-f]+-[0-9]+ \(.*\)\n$")
        db = s.path("data/400.vps")
        if shutil.which("sha256sum"):
            theirs = subprocess.run(["sha256sum", db], capture_output=True, text=True,
                                    check=True).stdout.split()[0]
        else:
            theirs = digest(db)
        self.assertEqual(theirs, digest(db))
        self.assertIn(":Info: velto: database %s loaded, SHA-256 %s\n" % (db, theirs), s.log())


class StoredCopies(HostileCase):
    def test_longest_copy(self):
        s = self.server(start=False)
        m = self.failing(s)
        size = (64 << 20) + 4097
        os.truncate(m, size)  # sparse: the headers, then zeros
        s.start()
        self.assertEqual(s.command("1 SCAN %s /e" % m, timeout=120),
                         "1 OK - Velto error (Unknown scanning error)")
        s.quit()
        copy = s.path("velto/velto_failure_1.msg")
        self.assertEqual(os.path.getsize(copy), 64 << 20)
        cmp = subprocess.run("head -c %d '%s' | cmp - '%s'" % (64 << 20, m, copy), shell=True)
        self.assertEqual(cmp.returncode, 0)
        self.assertIn(":Err: Stored only the first 67108864 of the %d bytes of message (%s)\n"
                      % (size, m), s.log())

    def test_velto_link(self):
        other = os.path.join(self.outside, "other")
        os.mkdir(other, 0o777)
        os.chmod(other, 0o777)
        s = self.server(start=False, velto_dir=False)
        os.symlink(other, s.path("velto"))
        s.start()
        m = self.failing(s)
        self.assertEqual(s.command("1 SCAN %s /e" % m),
                         "1 OK - Velto error (Unknown scanning error)")
        s.quit()
        self.assertEqual(os.listdir(other), [])
        self.assertTrue(os.path.islink(s.path("velto")))
        log = s.log()
        self.assertIn(":Err: the folder velto/ is refused (a symbolic link): failed "
                      "and slow messages are not stored\n", log)
        self.assertIn(":Err: Storage of message (%s) failure: copy %s velto/velto_failure_1.msg "
                      "failed fout Too many levels of symbolic links\n" % (m, m), log)

    def test_folder_modes(self):
        """Refused means: a log line at start-up, no velto/ made, and no
        copy stored (each one logged); every message is still answered."""
        cases = [
            # working directory, velto/ (None: absent), stored, start-up line
            (0o755, 0o700, True, None),
            (0o755, None, True, "created the folder velto/"),
            (0o1777, 0o700, True, None),
            (0o755, 0o1777, True, None),
            (0o777, 0o700, False, "the working directory %(dir)s is writable by others and not "
                                  "sticky: failed and slow messages are not stored (chmod o-w "
                                  "%(dir)s)\n"),
            (0o777, None, False, "the working directory %(dir)s is writable by others"),
            (0o755, 0o777, False, "the folder velto/ is refused (velto/ is writable by others and "
                                  "not sticky): failed and slow messages are not stored\n"),
        ]
        for wd, velto, stored, line in cases:
            with self.subTest(wd=oct(wd), velto=velto and oct(velto)):
                s = self.server(start=False, velto_dir=velto is not None)
                if velto is not None:
                    os.chmod(s.path("velto"), velto)
                m = self.failing(s)
                os.chmod(s.dir, wd)
                s.start()
                self.assertEqual(s.command("1 SCAN %s /e" % m),
                                 "1 OK - Velto error (Unknown scanning error)")
                self.assertEqual(s.command("2 SCAN %s /e" % s.message("c.eml")),
                                 "2 OK - Message is clean")
                s.quit()
                copy = s.path("velto/velto_failure_1.msg")
                self.assertEqual(os.path.exists(copy), stored)
                if velto is None and not stored:
                    self.assertFalse(os.path.lexists(s.path("velto")))
                if line:
                    self.assertIn(line % {"dir": s.dir}, s.log())
                if not stored:
                    self.assertIn(":Err: Storage of message (%s) failure: copy " % m, s.log())
                os.chmod(s.dir, 0o755)


class LogFile(HostileCase):
    BIG = b"root-only text\n" * 73334  # over the log's 1,000,000-byte limit

    def test_planted_log(self):
        """A link, a second name or another user's file at vl_velto.log is
        never written or emptied; the filter answers all the same."""
        cases = [("a link to a root-only file", "link", "Too many levels of symbolic links"),
                 ("a dangling link", "dangling", "Too many levels of symbolic links"),
                 ("a second name of a file of the filter's user", "hard",
                  "has 2 names (hard links), so it is not used"),
                 # Opened without waiting for a reader, as open(2) answers then.
                 ("a FIFO", "fifo", os.strerror(errno.ENXIO))]
        if AS_NOBODY:
            cases.append(("a file of another user", "foreign",
                          "belongs to uid 0, not to uid %d that the filter runs as, so it is not "
                          "used" % NOBODY.pw_uid))
        for what, kind, why in cases:
            with self.subTest(what):
                s = self.server(start=False, ini="LOG_LEVEL debug\n")
                target = self.victim(kind, self.BIG)
                log = s.path("vl_velto.log")
                mode = 0o600
                if kind in ("link",):
                    os.symlink(target, log)
                elif kind == "dangling":
                    os.unlink(target)
                    os.symlink(target, log)
                elif kind == "hard":
                    mode = 0o644
                    os.chmod(target, mode)
                    if AS_NOBODY:
                        os.chown(target, NOBODY.pw_uid, NOBODY.pw_gid)
                    os.link(target, log)
                elif kind == "fifo":
                    os.mkfifo(log, 0o644)
                else:
                    mode = 0o666
                    s.write("vl_velto.log", self.BIG, mode=mode)
                    self.keep_owner(s, log, 0)
                s.start()
                m = s.message("m.eml")
                self.assertEqual(s.command("1 SCAN %s /e" % m), "1 OK - Message is clean")
                self.assertEqual(s.quit(), (0, ""))
                self.assertIn(b"vl_velto.log: " + why.encode() + b"\n", s.err)
                if kind == "dangling":
                    self.assertFalse(os.path.lexists(target))
                elif kind == "fifo":
                    self.assertTrue(stat.S_ISFIFO(os.lstat(log).st_mode))
                elif kind == "foreign":
                    self.assert_untouched(log, self.BIG, mode)
                else:
                    self.assert_untouched(target, self.BIG, mode)

    def test_replaced_log_is_not_emptied(self):
        """The size rule empties only the file the filter opened and
        checked, not one put at its name later."""
        s = self.server(ini="LOG_LEVEL debug\nLOG_FLUSH true\n")
        m = s.message("m.eml")
        self.assertEqual(s.command("1 SCAN %s /e" % m), "1 OK - Message is clean")
        big = s.write("big", self.BIG, mode=0o644)
        if AS_NOBODY:
            os.chown(big, NOBODY.pw_uid, NOBODY.pw_gid)
        os.rename(big, s.path("vl_velto.log"))
        for i in range(2, 5):
            self.assertEqual(s.command("%d SCAN %s /e" % (i, m)), "%d OK - Message is clean" % i)
        s.quit()
        self.assert_untouched(s.path("vl_velto.log"), self.BIG, 0o644)


class Commands(HostileCase):
    def test_control_bytes_are_escaped(self):
        s = self.server(ini="LOG_LEVEL debug\nLOG_CLEAN true\n")
        m = s.message("m.eml")
        controls = "".join(chr(c) for c in list(range(1, 32)) + [127] if c not in (10, 13))
        lines = [
            # (line, reply)
            ("\x1b[31mred\x07", "\x1b[31mred\x07 ERROR Invalid command"),
            (controls, controls.split("\t")[0].split(" ")[0] + " ERROR Invalid command"),
            ("a\x0bb\x0c SCAN", "a\x0bb\x0c ERROR Incorrect number of parameters"),
            ("\x7f\x1b SCAN %s" % m, "\x7f\x1b ERROR Incorrect number of parameters"),
            ("id\x1b SCAN /no\x1b[2Jwhere /e", "id\x1b OK - Velto error (/no\x1b[2Jwhere)"),
            ("5 SCAN %s /e\x1b\x07" % m, "5 OK - Message is clean"),
            ("ab\x00cd\x1b", "ab ERROR Invalid command"),
        ]
        for line, reply in lines:
            with self.subTest(line=line):
                self.assertEqual(s.command(line), reply)
        s.quit()
        log = s.log()
        self.assertIn(":Err: .[31mred. ERROR Invalid command\n", log)
        self.assertIn(":Err: a.b. ERROR Incorrect number of parameters\n", log)
        self.assertIn(":Info: Response - (id. OK - Velto error (/no.[2Jwhere))\n", log)
        self.assertIn(":dbg: Command - 5 SCAN %s /e..\n" % m, log)
        if shutil.which("grep") is None:
            self.skipTest("grep is not installed")
        found = subprocess.run(["grep", "-cP", r"[\x00-\x08\x0b-\x1f\x7f]", s.path("vl_velto.log")],
                               capture_output=True, text=True)
        self.assertEqual((found.returncode, found.stdout), (1, "0\n"), found.stderr)


class Settings(HostileCase):
    def test_planted_settings(self):
        """vl_velto.ini is read only as a regular file of root or the
        filter's user: a link, a FIFO (which blocked the start) or another
        user's file leave the built-in settings, with a log line."""
        cases = [("link", "a symbolic link"), ("fifo", "not a regular file")]
        if AS_NOBODY:
            cases.append(("foreign", "another user's file"))
        uid = NOBODY.pw_uid if AS_NOBODY else os.geteuid()
        for kind, why in cases:
            with self.subTest(kind):
                s = self.server(start=False)
                ini = s.path("vl_velto.ini")
                if kind == "link":
                    os.symlink(self.victim("ini", b"LOG_LEVEL debug\nBOGUS root-secret\n", 0o644),
                               ini)
                elif kind == "fifo":
                    os.mkfifo(ini, 0o644)
                else:
                    s.write("vl_velto.ini", "LOG_LEVEL debug\nBOGUS root-secret\n", mode=0o644)
                    self.keep_owner(s, ini, 1)
                s.start()
                m = s.message("m.eml")
                self.assertEqual(s.command("1 SCAN %s /e" % m), "1 OK - Message is clean")
                self.assertEqual(s.quit(), (0, ""))
                log = s.log()
                self.assertIn(":Err: vl_velto.ini is not read (%s): the settings file must be a "
                              "regular file of root or of uid %d; the built-in settings apply\n"
                              % (why, uid), log)
                self.assertNotIn(":dbg:", log)
                self.assertNotIn("root-secret", log)


class Opens(HostileCase):
    def test_no_link_followed_in_the_working_directory(self):
        """strace shows O_NOFOLLOW on every open of the filter's own files
        in its working directory: log (opened, then emptied by the size
        rule), settings, status file, velto/ and the stored copy."""
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        s = self.server(start=False, ini="LOG_LEVEL info\n")
        s.write("vl_velto.log", "x" * 1000001)
        trace = os.path.join(self.outside, "trace")
        plain = s.command_line
        s.command_line = lambda args: ["strace", "-f", "-qq", "-o", trace, "-e",
                                       "trace=openat,open"] + plain(args)
        s.start()
        m = self.failing(s)
        self.assertEqual(s.command("1 SCAN %s /e" % m),
                         "1 OK - Velto error (Unknown scanning error)")
        self.assertEqual(s.quit(), (0, ""))
        self.assertTrue(os.path.exists(s.path("velto/velto_failure_1.msg")))
        ours = re.compile(r'^(?:vl_velto\.|velto$|velto/|velto_(?:failure|slow)_)')
        seen = set()
        with open(trace) as f:
            for entry in f:
                got = re.search(r'open(?:at)?\((?:[^,]+, )?"([^"]*)", ([A-Z_|]+)', entry)
                if not got:
                    continue
                name, flags = got.group(1), got.group(2)
                if name.startswith(s.dir + "/"):
                    name = name[len(s.dir) + 1:]
                if not ours.match(name):
                    continue
                seen.add(name)
                self.assertIn("O_NOFOLLOW", flags.split("|"), entry)
        for name in ("vl_velto.log", "vl_velto.ini", "vl_velto.status.new", "velto",
                     "velto_failure_1.msg"):
            self.assertIn(name, seen)

    def test_selftest_file_with_a_second_name(self):
        """The self-test's files are emptied only when they are the
        filter's own with no second name."""
        s = self.server(start=False)
        victim = s.write("victim", "keep", mode=0o644)
        os.link(victim, s.path("eicar.com"))
        rc, out = s.run(["-test"])
        self.assertEqual(rc, 0)
        self.assertIn("Scanning infected email: FAILED\n", out)
        self.assertEqual(s.read("victim"), "keep")


if __name__ == "__main__":
    unittest.main()
