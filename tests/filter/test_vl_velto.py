"""Whole-program tests of vl_velto through the mail-server stand-in.

Every class but EndToEnd runs the program against the stub engine of
tests/filter/stub_engine.cpp; EndToEnd uses the real engine and the sample
database and skips while the engine does not scan yet."""

import functools
import os
import re
import shutil
import stat
import subprocess
import time
import unittest

from mailserver import (BINARY_DIR, EICAR, IS_ROOT, NOBODY, SOURCE_DIR, USAGE, Case, MailServer,
                        can_overlay, ipc_namespace, make_message, make_zip)

TEMPLATE = (
    "# This file is optional and allows additional configuration of vl_velto\n"
    "\n"
    "# Flush the vl_velto.log file on each write (slows performance)\n"
    "#LOG_FLUSH true\n"
    "# Display different levels of log info: error/info/debug\n"
    "#LOG_LEVEL debug\n"
    "# The number of slow / bad messages that are stored (as tollbrook/velto/velto_failure_n.msg"
    " / velto_slow_n.msg)\n"
    "#BAD_MESSAGES 40\n"
    "# Log entries for all messages that are found to have known viruses \n"
    "#LOG_INFECTED true\n"
    "# Log entried for all messages that are found to be clean\n"
    "#LOG_CLEAN true\n"
    "\n"
    "# Allow unmonitorable content through by default\n"
    "#VIRUS_ALLOW_UNMONITORABLE true\n"
    "# Block messages that velto fails to scan (by default are allowed)\n"
    "#VIRUS_BLOCK_FAILURES true\n"
    "\n"
    "# Debug settings for changed behaviour for testing logging of errors etc\n"
    "# Report all messages processed as infected\n"
    "#DEBUG_ALLINFECTED true\n"
    "# Slow the scanning of each meassage to this many seconds\n"
    "#DEBUG_SLOW 20\n"
    "# Simulate internal velto failure errors (valid values are 1 or 2)\n"
    "#DEBUG_FAIL 1\n"
    "# Hang on all messages\n"
    "#DEBUG_HANG true\n")

STAMP = r"[ 0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-5][0-9]"


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


class Protocol(Case):
    def test_clean_and_infected(self):
        s = self.server()
        clean = s.message("clean.eml")
        eicar = s.message("eicar.eml", body=EICAR + "\n")
        env = s.write("env", "MAIL FROM:<a@b>\n")
        self.assertEqual(s.command("7 SCAN %s %s" % (clean, env)), "7 OK - Message is clean")
        self.assertEqual(s.command("8 SCAN %s %s" % (eicar, env)),
                         "8 REJECT - Virus detected (EICAR-Test-File)")
        rc, rest = s.quit("quit")
        self.assertEqual((rc, rest), (0, ""))
        log = s.stub_log()
        self.assertIn("init change=0 scanning=1 mask=2047 flags=0x800000 depth=32 cb=1 mem=0 ctx=0",
                      log)
        self.assertIn("scan %s descend=1 handle=ok" % clean, log)
        self.assertIn("details E1CA0001 handle=ok", log)
        self.assertTrue(log.rstrip().endswith("close handle=ok"), log)
        self.assertIn("Virus detected (EICAR-Test-File) in (%s)" % eicar, s.log())
        self.assertRegex(s.log(), STAMP + ":Info: Done\n$")

    def test_edge_lines(self):
        s = self.server(ini="LOG_LEVEL debug\n")
        m = s.message("m.eml")
        first = "1 SCAN %s /e " % m
        cases = [
            ("5 scan %s /e" % m, ["5 ERROR Invalid command"]),
            ("6 SCAN %s" % m, ["6 ERROR Incorrect number of parameters"]),
            ("6 SCAN", ["6 ERROR Incorrect number of parameters"]),
            ("", ["ERROR Invalid command"]),
            ("hello", ["hello ERROR Invalid command"]),
            ("help", [USAGE.rstrip("\n"), ""]),
            ("HeLp", [USAGE.rstrip("\n"), ""]),
            ("?", [USAGE.rstrip("\n"), ""]),
            ("QUIT SCAN %s /e" % m, ["QUIT OK - Message is clean"]),
            ("9\tSCAN\t%s\t/e\r" % m, ["9 OK - Message is clean"]),
            (first + "x" * (999 - len(first)) + "y" * 501,
             ["1 OK - Message is clean", "y" * 501 + " ERROR Invalid command"]),
        ]
        for line, replies in cases:
            with self.subTest(line=line[:40]):
                s.send(line)
                for want in replies:
                    self.assertEqual(s.reply(), want)
                self.assertTrue(s.no_reply(0.2))
        rc, rest = s.quit("qUiT")
        self.assertEqual((rc, rest), (0, ""))
        log = s.log()
        self.assertIn(":dbg: Command - 5 scan %s /e\n" % m, log)
        self.assertIn(":Err: 6 ERROR Incorrect number of parameters\n", log)
        self.assertIn(":Err: ERROR Invalid command\n", log)
        self.assertIn(":Err: hello ERROR Invalid command\n", log)

    def test_end_of_input_ends(self):
        s = self.server()
        m = s.message("m.eml")
        self.assertEqual(s.command("1 SCAN %s /e" % m), "1 OK - Message is clean")
        self.assertEqual(s.quit(None), (0, ""))
        self.assertIn("close handle=ok", s.stub_log())

    def test_attachments_made_with_zip(self):
        s = self.server()
        z = make_zip(s.dir, "a.zip", {"readme.txt": b"hello\n", "data.bin": bytes(range(256))})
        m = s.message("zip.eml", attachments=[("a.zip", z)])
        self.assertEqual(s.command("1 SCAN %s /e" % m), "1 OK - Message is clean")

    def test_engine_environment(self):
        s = self.server(env={"VELTO4DIR": None, "VELTO4TMPDIR": None})
        s.quit()
        self.assertIn("env VELTO4DIR=/var/lib/velto4 VELTO4TMPDIR=/var/tmp", s.stub_log())
        s = self.server(env={"VELTO4DIR": "/srv/velto", "VELTO4TMPDIR": "/srv/tmp"},
                        ini="LOG_LEVEL debug\n")
        s.quit()
        self.assertIn("env VELTO4DIR=/srv/velto VELTO4TMPDIR=/srv/tmp", s.stub_log())
        self.assertIn(":dbg: VELTO4DIR=/srv/velto\n", s.log())
        self.assertIn(":dbg: VELTO4TMPDIR=/srv/tmp\n", s.log())


class Decision(Case):
    def scan(self, s, name, stub=(), **kw):
        m = s.message(name, stub=stub, **kw)
        return m, s.command("1 SCAN %s /e" % m)

    def test_virus_then_damaged_member(self):
        # The archive is reported after its members: a damaged part after the
        # infected one must not turn the reply into OK.
        s = self.server()
        m, r = self.scan(s, "m.eml", stub=["notice -", "virus E1CA0001 -/a.zip/eicar.com",
                                           "code 42125 -/a.zip/broken 1", "code 42125 -/a.zip",
                                           "clean -"])
        self.assertEqual(r, "1 REJECT - Virus detected (EICAR-Test-File)")
        m, r = self.scan(s, "n.eml", stub=["virus E1CA0001 -/x", "code 42003 - 1"])
        self.assertEqual(r, "1 REJECT - Virus detected (EICAR-Test-File)")
        m, r = self.scan(s, "o.eml", stub=["code 42056 -/x", "virus 1234 -/y"])
        self.assertEqual(r, "1 REJECT - Virus detected (Stub-00001234)")
        m, r = self.scan(s, "p.eml", stub=["code 42056 -/x", "code 42003 - 1"])
        self.assertEqual(r, "1 OK - Velto error (Unknown scanning error)")
        m, r = self.scan(s, "q.eml", stub=["virus E1CA0001 -/x", "return 42003"])
        self.assertEqual(r, "1 REJECT - Virus detected (EICAR-Test-File)")

    def test_warnings(self):
        for ini, word, text in (("", "REJECT", "Warning - Unmonitorable content"),
                                ("VIRUS_ALLOW_UNMONITORABLE true\n", "OK", "Message is clean")):
            with self.subTest(ini=ini):
                s = self.server(ini=ini)
                m, r = self.scan(s, "m.eml", stub=["code 42056 -/enc.zip/x 0"])
                self.assertEqual(r, "1 %s - %s" % (word, text))
                damaged = "Warning - Archive is corrupted" if word == "REJECT" else text
                m, r = self.scan(s, "d.eml", stub=["code 42140 -/a.zip"])
                self.assertEqual(r, "1 %s - %s" % (word, damaged))
                m, r = self.scan(s, "e.eml", stub=["code 42141 -/a.zip"])
                self.assertEqual(r, "1 OK - Velto error (Unknown scanning error)")
        s.quit()
        self.assertIn(":Info: Allowing unmonitorable content\n", s.log())

    def test_allowed_by_the_mail_server(self):
        s = self.server(toll="g_virus_allow_unmonitorable TRUE\n")
        m, r = self.scan(s, "m.eml", stub=["code 42056 -/x"])
        self.assertEqual(r, "1 OK - Message is clean")
        s.quit()
        self.assertIn(":Info: Allowing unmonitorable content\n", s.log())

    def test_failures(self):
        s = self.server()
        m, r = self.scan(s, "m.eml", stub=["code 12 -"])
        self.assertEqual(r, "1 OK - Velto error (Unknown scanning error)")
        self.assertEqual(s.read("velto/velto_failure_1.msg"), s.read("m.eml"))
        gone = s.path("gone.eml")
        self.assertEqual(s.command("2 SCAN %s /e" % gone), "2 OK - Velto error (%s)" % gone)
        self.assertIn(":Err: velto: ScanReal returned 20 while scanning %s\n" % gone, s.log())
        self.assertIn(":Err: Storing failed message as (velto/velto_failure_2.msg) (%s)\n" % gone,
                      s.log())
        s = self.server(ini="VIRUS_BLOCK_FAILURES true\n")
        m, r = self.scan(s, "m.eml", stub=["code 12 -"])
        self.assertEqual(r, "1 REJECT - Velto error (Unknown scanning error)")

    def test_refused_targets(self):
        s = self.server(ini="VIRUS_BLOCK_FAILURES true\n")
        s.message("m.eml")
        for target in ("m.eml", "*MEMORY", "*AREA{/etc}{}{}{}", "%s?/etc/passwd" % s.path("m.eml"),
                       s.path("m.eml") + "'"):
            with self.subTest(target=target):
                self.assertEqual(s.command("1 SCAN %s /e" % target),
                                 "1 REJECT - Velto error (%s)" % target)
        s.quit()
        self.assertNotIn("scan ", s.stub_log())
        self.assertIn(":Err: velto: Refusing to scan *MEMORY (not a plain absolute path)\n",
                      s.log())

    def test_debug_settings(self):
        cases = [
            ("DEBUG_FAIL 1\n", [], "1 OK - Velto error (%s)",
             ":Err: velto: ScanReal returned 291 while scanning %s\n"),
            ("DEBUG_FAIL 2\n", [], "1 OK - Velto error (Unknown scanning error)",
             ":Err: velto: Error (0x00000123) while scanning %s\n"),
            ("DEBUG_ALLINFECTED true\n", [], "1 REJECT - Message is clean", None),
            ("DEBUG_HANG true\n", [], "1 OK - Message is clean", None),
        ]
        for ini, stub, reply, logged in cases:
            with self.subTest(ini=ini):
                s = self.server(ini=ini, env={"VL_VELTO_TEST_STATUS_PERIOD": "2"})
                m, r = self.scan(s, "m.eml", stub=stub)
                self.assertEqual(r, reply.replace("%s", m))
                if logged:
                    self.assertIn(logged.replace("%s", m), s.log())
                    self.assertTrue(s.exists("velto/velto_failure_1.msg"))
                if "ALLINFECTED" in ini:
                    self.wait_for(lambda: "blocked 1 of 1 messages" in s.status(),
                                  what="the count in the status file")

    def test_debug_hang(self):
        s = self.server(ini="DEBUG_HANG 1\nLOG_FLUSH true\n")
        m = s.message("m.eml")
        s.send("1 SCAN %s /e" % m)
        self.assertTrue(s.no_reply(2))
        self.assertIn(":Info: 'DEBUG_HANG' so pretending velto call took forever\n", s.log())

    def test_debug_slow(self):
        s = self.server(ini="DEBUG_SLOW 1\n")
        m = s.message("m.eml")
        self.assertEqual(s.command("1 SCAN %s /e" % m), "1 OK - Message is clean")
        s.quit()
        log = s.log()
        self.assertIn(":Info: 'DEBUG_SLOW' set so making virus scan take 1 seconds\n", log)
        self.assertIn(":Info: 'DEBUG_SLOW' Done with slow :-)\n", log)
        size = os.path.getsize(m)
        self.assertRegex(log, r":Info: velto: took 1[0-9]{3}msec to scan message \(file=%s size=%d\)\n"
                         % (re.escape(m), size))

    def test_names_cannot_forge_log_lines(self):
        s = self.server(ini="LOG_LEVEL debug\n")
        m, r = self.scan(s, "m.eml", stub=[
            r"virus 1234 -/a.zip/x\x0a01\x2000:00:00:Err:\x20forged\x0d",
            r"code 42003 -/b\x0a01\x2000:00:00:Err:\x20forged2"])
        self.assertEqual(r, "1 REJECT - Virus detected (Stub-00001234)")
        s.quit()
        log = s.log()
        for line in log.splitlines():
            self.assertRegex(line, "^" + STAMP + ":(Err|Info|dbg):")
        self.assertIn("detected in %s/a.zip/x.01 00:00:00:Err: forged.\n" % m, log)


class Settings(Case):
    def test_template(self):
        s = self.server(umask=0)
        s.quit()
        self.assertEqual(s.read("vl_velto.ini"), TEMPLATE)
        self.assertEqual(mode(s.path("vl_velto.ini")), 0o644)
        self.assertIn(":Info: creating default vl_velto.ini file as it does not exist\n", s.log())
        # An existing file is left alone.
        s = self.server(ini="LOG_LEVEL error\n")
        s.quit()
        self.assertEqual(s.read("vl_velto.ini"), "LOG_LEVEL error\n")

    def test_log_levels(self):
        cases = [("LOG_LEVEL error\n", False, False),
                 ("LOG_LEVEL info\n", True, False),
                 ("LOG_LEVEL debug\n", True, True),
                 ('LOG_LEVEL "debug"\n', True, True),
                 ("log_level\tdebug  \n", True, True),
                 ("LOG_LEVEL Debug\n", True, False),
                 ("LOG_LEVEL  debug\n", True, False)]  # the value is " debug"
        for ini, info, debug in cases:
            with self.subTest(ini=ini):
                s = self.server(ini=ini)
                s.quit()
                log = s.log()
                self.assertEqual(":Info: VL_VELTO STARTED\n" in log, info)
                self.assertEqual(":dbg: Writing status file vl_velto.status\n" in log, debug)

    def test_log_clean_and_infected(self):
        cases = [("", False, True),
                 ("log_clean   true\n", False, True),  # "  true" reads false
                 ("LOG_CLEAN True\nLOG_INFECTED no\n", True, False),
                 ("LOG_CLEAN yes\nLOG_INFECTED\n", True, True),
                 ("LOG_CLEAN tomato\nLOG_INFECTED tomato\n", False, True)]  # defaults
        for ini, clean, infected in cases:
            with self.subTest(ini=ini):
                s = self.server(ini=ini)
                m = s.message("m.eml")
                e = s.message("e.eml", body=EICAR + "\n")
                s.command("1 SCAN %s /e" % m)
                s.command("2 SCAN %s /e" % e)
                s.quit()
                log = s.log()
                self.assertEqual("Response - (1 OK - Message is clean)" in log, clean)
                self.assertEqual("Message is clean (%s)" % m in log, clean)
                self.assertEqual("Response - (2 REJECT - Virus detected (EICAR-Test-File))" in log,
                                 infected)

    def test_bad_messages_ring(self):
        s = self.server(ini="BAD_MESSAGES 3\n")
        for i in range(1, 5):
            m = s.message("m%d.eml" % i, stub=["code 12 -"], subject="number %d" % i)
            s.command("%d SCAN %s /e" % (i, m))
        self.assertIn("Subject: number 4", s.read("velto/velto_failure_1.msg"))
        self.assertIn("Subject: number 2", s.read("velto/velto_failure_2.msg"))
        self.assertFalse(s.exists("velto/velto_failure_4.msg"))

    def test_unknown_keys_are_logged_with_their_line(self):
        s = self.server(ini="# comment\nNO_SUCH_KEY 1\nLOG_LEVEL debug\n")
        s.quit()
        self.assertNotIn("invalid setting", s.log())
        self.assertNotIn("comment", s.log())
        self.assertEqual(s.log().count("vl_velto.ini line 2: unknown key NO_SUCH_KEY, ignored\n"), 1)
        self.assertIn(":dbg: Loglvl (debug) 2\n", s.log())

    def test_checked_settings(self):
        """Every line that changes nothing is logged once with its number and
        the reason; the key keeps its default."""
        cases = [
            ("LOG_LEVLE debug\n", "line 1: unknown key LOG_LEVLE, ignored"),
            ("\nVIRUS_BLOCK_FAILURES maybe\n",
             'line 2: VIRUS_BLOCK_FAILURES "maybe" is not true or false (also 1/0, yes/no, on/off); '
             "it keeps its default"),
            ("BAD_MESSAGES 0\n", 'line 1: BAD_MESSAGES "0" is not a whole number of at least 1'),
            ("DEBUG_SLOW 2s\n", 'line 1: DEBUG_SLOW "2s" is not a whole number'),
            ("LOG_LEVEL loud\n", 'line 1: LOG_LEVEL "loud" is not one of error, info, debug'),
            ("LOG_CLEAN true\n# note\nlog_clean false\n",
             "line 3: LOG_CLEAN is set again (first on line 1); it keeps its default"),
        ]
        for ini, warning in cases:
            with self.subTest(ini=ini):
                s = self.server(ini=ini)
                m = s.message("m.eml")
                self.assertEqual(s.command("1 SCAN %s /e" % m), "1 OK - Message is clean")
                s.quit()
                self.assertEqual(s.log().count(":Err: vl_velto.ini " + warning), 1, s.log())
                self.assertNotIn("Response - (1 OK", s.log())  # LOG_CLEAN stays false

    def test_fail_closed_as_asked(self):
        # A misspelt key next to the "KEY = value" form: the key is named, and
        # the failed scan is rejected as asked.
        s = self.server(ini="LOG_LEVLE debug\nVIRUS_BLOCK_FAILURES = true\n")
        m = s.message("m.eml", stub=["code 13 -"])
        self.assertEqual(s.command("1 SCAN %s /e" % m), "1 REJECT - Velto error (Unknown scanning error)")
        s.quit()
        log = s.log()
        self.assertIn(":Err: vl_velto.ini line 1: unknown key LOG_LEVLE, ignored\n", log)
        self.assertIn(":Err: velto: Error (0x0000000d) while scanning %s\n" % m, log)
        self.assertIn(":Err: velto: code 13 means: no object to scan: the file cannot be read", log)
        self.assertNotIn("let through", log)
        # By default a failed scan lets the message through, and the log says so.
        s = self.server()
        m = s.message("m.eml", stub=["code 28 -"])
        self.assertEqual(s.command("1 SCAN %s /e" % m), "1 OK - Velto error (Unknown scanning error)")
        s.quit()
        self.assertIn(":Err: velto: code 28 means: no space left on the device of the temporary "
                      "directory (VELTO4TMPDIR)\n", s.log())
        self.assertIn(":Err: velto: the message was let through (set VIRUS_BLOCK_FAILURES true to "
                      "reject it)\n", s.log())

    def test_empty_file_gets_the_template(self):
        s = self.server(ini="", umask=0)
        s.quit()
        self.assertEqual(s.read("vl_velto.ini"), TEMPLATE)
        self.assertIn(":Info: vl_velto.ini is empty, writing the template again\n", s.log())


class Log(Case):
    def test_stamp_against_the_clock(self):
        before = time.time()
        s = self.server()
        s.quit()
        after = time.time()
        first = s.log().splitlines()[0]
        stamp = first[:11]
        allowed = {time.strftime("%e %H:%M:%S", time.localtime(t))
                   for t in range(int(before) - 1, int(after) + 2)}
        self.assertIn(stamp, allowed)
        self.assertEqual(first[11:], ":Info: creating default vl_velto.ini file as it does not exist")
        # And against date(1) in the same zone.
        date = subprocess.run(["date", "+%e %H:%M:%S"], capture_output=True, text=True,
                              env={"TZ": "UTC"}).stdout.strip("\n")
        self.assertEqual(date[:3], stamp[:3])  # the day of the month, blank-padded

    def test_size_limit(self):
        for size, emptied in ((1000001, True), (1000000, False)):
            with self.subTest(size=size):
                s = self.server(start=False, ini="# no settings\n")
                s.write("vl_velto.log", "a" * size)
                s.start()
                s.quit()
                log = s.log()
                if emptied:
                    self.assertRegex(log, "^" + STAMP + ":Info: VL_VELTO STARTED\n")
                else:
                    self.assertTrue(log.startswith("a" * size))

    def test_mode(self):
        s = self.server(umask=0)
        s.quit()
        self.assertEqual(mode(s.path("vl_velto.log")), 0o644)


class Status(Case):
    def test_after_scans(self):
        s = self.server(umask=0)
        clean = s.message("c.eml", body="x" * 3000)
        eicar = s.message("e.eml", body=EICAR + "\n")
        s.command("1 SCAN %s /e" % clean)
        s.command("2 SCAN %s /e" % eicar)
        s.command("3 SCAN %s /e" % s.message("f.eml", stub=["code 12 -"]))
        # Commands right after the start-up write do not rewrite the file;
        # the end of the program leaves it as the last write made it.
        s.quit()
        lines = s.status().split("\n")
        self.assertEqual(len(lines), 9)
        self.assertEqual(lines[0],
                         "VELTO antivirus blocked 0 of 0 messages (max concurrent=limited to 1)")
        self.assertEqual(lines[2:5], ["\tvl_velto version: 1.1", "\tVelto engine version: unknown",
                                      "\tVelto virus database version: 102-3 (stub database)"])
        self.assertEqual(lines[5], "\tLast update run (updates disabled, to use set "
                                   "'g_virus_velto \"true\"')")
        self.assertRegex(lines[6], r"^\tVelto scanner uptime 0 days 00:00:0[0-9]$")
        self.assertEqual(mode(s.path("vl_velto.status")), 0o644)

    def test_background_thread(self):
        s = self.server(ini="LOG_LEVEL debug\nLOG_FLUSH true\n",
                        env={"VL_VELTO_TEST_STATUS_PERIOD": "2"})
        m = s.message("m.eml", body=EICAR + "\n")
        self.assertEqual(s.command("1 SCAN %s /e" % m),
                         "1 REJECT - Virus detected (EICAR-Test-File)")
        self.wait_for(lambda: s.status().startswith("VELTO antivirus blocked 1 of 1 messages"),
                      timeout=10, what="the background write")
        first = s.status()
        self.wait_for(lambda: s.log().count("background thread writing status") >= 3, timeout=15,
                      what="three background writes")
        self.assertNotEqual(s.status().split("\n")[6], first.split("\n")[6])  # the uptime moved
        peak = os.path.getsize(m)
        self.assertIn("\tScanned message  size: av=%d peak=%d  scantime:" % (peak, peak), first)

    def test_database_unknown(self):
        s = self.server(env={"STUB_VPS_RESULT": "2"})
        s.quit()
        self.assertIn("\tVelto virus database version: (unknown)\n", s.status())

    def test_updates_enabled(self):
        s = self.server(toll="g_virus_velto TRUE\n")
        s.quit()
        self.assertIn("\tLast update run (none since startup)\n", s.status())

    def test_files_removed_at_start(self):
        s = self.server(start=False)
        s.write("velto/lastupdate.dat", "SUCCESS\n")
        s.write("vl_velto.status", "old")
        s.start()
        s.quit()
        self.assertFalse(s.exists("velto/lastupdate.dat"))
        self.assertIn("(updates disabled", s.status())

    def test_planted_link(self):
        s = self.server(start=False)
        victim = s.write("victim", "keep")
        os.symlink(victim, s.path("vl_velto.status.new"))
        s.start()
        s.quit()
        self.assertEqual(s.read("victim"), "keep")
        self.assertTrue(stat.S_ISREG(os.lstat(s.path("vl_velto.status")).st_mode))


class StoredMessages(Case):
    def test_copy(self):
        s = self.server(umask=0)
        m = s.message("m.eml", stub=["code 12 -"])
        os.chmod(m, 0o666)
        s.command("1 SCAN %s /e" % m)
        self.assertEqual(s.read("velto/velto_failure_1.msg"), s.read("m.eml"))
        self.assertEqual(mode(s.path("velto/velto_failure_1.msg")), 0o644)

    def test_planted_link_and_missing_folder(self):
        s = self.server(start=False)
        victim = s.write("victim", "keep")
        os.symlink(victim, s.path("velto/velto_failure_1.msg"))
        s.start()
        m = s.message("m.eml", stub=["code 12 -"])
        s.command("1 SCAN %s /e" % m)
        self.assertEqual(s.read("victim"), "keep")
        self.assertIn(":Err: Storage of message (%s) failure: copy" % m, s.log())
        # Without the folder, the filter makes it (0700) and stores the copy.
        s = self.server(velto_dir=False, umask=0)
        m = s.message("m.eml", stub=["code 12 -"])
        self.assertEqual(s.command("1 SCAN %s /e" % m), "1 OK - Velto error (Unknown scanning error)")
        self.assertEqual(mode(s.path("velto")), 0o700)
        self.assertEqual(s.read("velto/velto_failure_1.msg"), s.read("m.eml"))
        self.assertIn(":Info: created the folder velto/ for stored copies", s.log())

    def test_slow_message(self):
        s = self.server()
        m = s.message("m.eml", stub=["sleep 25100", "clean -"])
        self.assertEqual(s.command("1 SCAN %s /e" % m, timeout=60), "1 OK - Message is clean")
        self.assertEqual(s.read("velto/velto_slow_1.msg"), s.read("m.eml"))
        s.quit()
        self.assertRegex(s.log(), r":Info: velto: took 25[0-9]{3}msec to scan message")
        self.assertIn(":Err: Storing failed message as (velto/velto_slow_1.msg) (%s)\n" % m,
                      s.log())


class Jobs(Case):
    def test_version(self):
        s = self.server(start=False)
        rc, out = s.run(["-version"])
        self.assertEqual((rc, out), (0, "vl_velto version 1.1 \n"
                                        "VELTO virus database version 102-3 (stub database)\n"))
        self.assertIn(':Info: running "-version" command\n', s.log())
        self.assertIn(":Info: done, so exiting\n", s.log())
        s = self.server(start=False, env={"STUB_VPS_RESULT": "42040"})
        rc, out = s.run(["-versionX"])
        self.assertEqual((rc, out), (0, "vl_velto version 1.1 \n"))
        self.assertIn(":Err: ERR: GetVpsInformation returned 42040!\n", s.log())

    def test_unrecognised(self):
        s = self.server(start=False)
        rc, out = s.run(["-Version", "-nofinal", "-nodownload"])
        self.assertEqual((rc, out), (0, ""))  # no job: serves stdin, which is empty
        self.assertIn(":Err: Unrecognised line parameter (-Version)\n", s.log())
        self.assertNotIn("(-nofinal)", s.log())

    def test_scan(self):
        s = self.server(start=False)
        e = s.message("e.eml", body=EICAR + "\n")
        for opt in ("-scan", "-scanner"):
            rc, out = s.run([opt, e])
            self.assertEqual((rc, out), (0, "Scanning %s\n0 REJECT - Virus detected "
                                            "(EICAR-Test-File)\n" % e))
        rc, out = s.run(["-scan", "e.eml"])
        self.assertEqual((rc, out), (0, "Scanning e.eml\n0 OK - Velto error (e.eml)\n"))
        self.assertNotIn("blocked 1", s.status() if s.exists("vl_velto.status") else "")

    def test_missing_argument(self):
        for opt in ("-scan", "-scan_mailstore"):
            s = self.server(start=False)
            rc, out = s.run([opt])
            self.assertEqual((rc, out), (2, USAGE))

    def test_usage_and_update(self):
        # The update server is a closed port and no key is set: the job runs
        # and fails (the whole job is tests/filter/update_test.py's).
        s = self.server(start=False, ini="UPDATE_SERVER 127.0.0.1:1\n")
        for opt in ("-h", "/?", "--help"):
            self.assertEqual(s.run([opt]), (0, USAGE))
        for args in (["-update"], ["-upda"], ["-updates"]):
            self.assertEqual(s.run(args), (0, ""))
            self.assertEqual(s.read("velto/lastupdate.dat"),
                             "FAILED(see vl_velto.log, and tollbrook's velto.log)")
        self.assertEqual(s.run(["-nodownload", "-update"]), (0, "update failed (see vl_velto.log) \n"))
        self.assertEqual(s.read("velto/lastupdate.dat"), "FAILED(database not trusted, see vl_velto.log)")
        # Only the first job runs.
        self.assertEqual(s.run(["-h", "-version"]), (0, USAGE))

    def test_selftest(self):
        s = self.server(start=False, umask=0)
        rc, out = s.run(["-test"])
        self.assertEqual(rc, 0)
        self.assertEqual(out,
                         "This test will:\n - dynamically load velto libraries (checking dependancies)\n"
                         " - attempt to scan an infected message \n - attempt to scan a clean message...\n"
                         "Loading velto libraries\n"
                         "Scanning infected email : SUCCESS - Virus detected (EICAR-Test-File)\n"
                         "Scanning clean email    : SUCCESS - Message is clean\n"
                         "Velto installed and working :-)\n")
        self.assertEqual(s.read("eicar.com"), EICAR)
        self.assertEqual(mode(s.path("eicar.com")), 0o644)
        self.assertFalse(s.exists("testmsg_clean.txt"))
        log = s.log()
        self.assertIn(":Info: ScanMessage result = REJECT (Virus detected (EICAR-Test-File)) "
                      "scanning (%s)\n" % s.path("eicar.com"), log)
        self.assertIn(":Info: Velto installed and working :-)\n", log)
        # The program file does not carry the test string whole.
        with open(os.environ["VL_VELTO"], "rb") as f:
            self.assertNotIn(b"EICAR-STANDARD-ANTIVIRUS-TEST-FILE", f.read())

    def test_selftest_failures(self):
        s = self.server(start=False, env={"STUB_BLIND": "1"})
        rc, out = s.run(["-test"])
        self.assertEqual(rc, 0)
        self.assertTrue(out.endswith("Loading velto libraries\nScanning infected email: FAILED\n"))
        self.assertIn(":Err: Scanning infected email: FAILED\n", s.log())
        # A link planted at the test file's name is not written through.
        s = self.server(start=False)
        victim = s.write("victim", "keep")
        os.symlink(victim, s.path("eicar.com"))
        rc, out = s.run(["-test"])
        self.assertEqual(rc, 0)
        self.assertIn("Scanning infected email: FAILED\n", out)
        self.assertEqual(s.read("victim"), "keep")


class Mailstore(Case):
    def test_quarantine(self):
        s = self.server(start=False)
        store = s.path("store")
        os.makedirs(os.path.join(store, "a", "deep"))
        os.makedirs(os.path.join(store, "elsewhere"))
        make_message(os.path.join(store, "a", "b.msg"), body=EICAR + "\n")
        make_message(os.path.join(store, "a", "deep", "c.msg"), body=EICAR + "\n")
        make_message(os.path.join(store, "a", "clean.msg"))
        make_message(os.path.join(store, "elsewhere", "x.msg"), body=EICAR + "\n")
        # A link to a directory is scanned as a file, never descended.
        os.symlink(os.path.join(store, "elsewhere"), os.path.join(store, "link"))
        make_message(os.path.join(store, "quarantined-before.msg"))
        rc, out = s.run(["-scan_mailstore", store + "/"], stdin=None)
        self.assertEqual(rc, 0)
        lines = out.splitlines()
        self.assertEqual(lines[0], "Scanning mailstore %s/" % store)
        self.assertEqual(lines[-1], "Messages quaranteened:3")
        for rel in ("a/b.msg", "a/deep/c.msg", "elsewhere/x.msg"):
            self.assertIn("Quarantined to (%s/quarantine/%s)" % (store, rel), lines)
            self.assertTrue(os.path.exists(os.path.join(store, "quarantine", rel)))
            self.assertFalse(os.path.exists(os.path.join(store, rel)))
        self.assertIn("Scanning %s/a/deep" % store, lines)
        self.assertNotIn("Scanning %s/link" % store, lines)
        self.assertTrue(os.path.exists(os.path.join(store, "a", "clean.msg")))
        for d in ("quarantine", "quarantine/a", "quarantine/a/deep", "quarantine/elsewhere"):
            got = subprocess.run(["stat", "-c", "%a", os.path.join(store, d)],
                                 capture_output=True, text=True).stdout.strip()
            self.assertEqual(got, "700", d)
        listing = subprocess.run(["ls", "-lR", os.path.join(store, "quarantine")],
                                 capture_output=True, text=True).stdout
        self.assertIn("b.msg", listing)
        self.assertRegex(listing, r"drwx------ .* a\n")

        # A second run finds nothing new and leaves the quarantine alone.
        rc, out = s.run(["-scan_mailstore", store], stdin=None)
        self.assertEqual(rc, 0)
        self.assertTrue(out.endswith("Messages quaranteened:0\n"), out)
        self.assertNotIn("Scanning %s/quarantine/a" % store, out)
        self.assertTrue(os.path.exists(os.path.join(store, "quarantine", "a", "b.msg")))
        self.assertNotIn("scan %s/quarantine/a/b.msg" % store, s.stub_log())

    def test_relative_store_refused(self):
        s = self.server(start=False)
        os.mkdir(s.path("store"))
        make_message(s.path("store/e.msg"), body=EICAR + "\n")
        rc, out = s.run(["-scan_mailstore", "store"])
        self.assertEqual(rc, 0)
        self.assertTrue(out.endswith("Messages quaranteened:0\n"))
        self.assertTrue(s.exists("store/e.msg"))


class Binding(Case):
    def test_missing_library(self):
        s = self.server(start=False, engine="none")
        for args in ([], ["-version"], ["-test"]):
            rc, out = s.run(args)
            self.assertEqual(rc, 1)
            lines = out.splitlines()
            self.assertTrue(lines[-2].startswith("Could not load libveltoengine.so:  "), out)
            self.assertEqual(lines[-1], "Loading of velto library failed (libveltoengine.so) - "
                                        "please check velto installation ")
        self.assertIn(":Err: Loading of velto library failed (libveltoengine.so)", s.log())

    def test_missing_symbol(self):
        s = self.server(start=False, engine="novps")
        rc, out = s.run([])
        self.assertEqual(rc, 1)
        self.assertTrue(out.startswith("Unable to find vlscanGetVpsInformation symbol "), out)
        self.assertNotIn("init ", s.stub_log())

    def test_initialisation_fails(self):
        s = self.server(start=False, env={"STUB_INIT_RESULT": "2"})
        rc, out = s.run([])
        self.assertEqual(rc, 1)
        self.assertEqual(out, "Velto initialisation failed, vlworkInitialize returned 2\n is virus "
                              "database installed? (try running 'vl_velto -update')... Aborting now\n")
        self.assertIn(":Err: ERR: vlworkInitialize returned 2! Aborting now.\n", s.log())

    def test_initialisation_names_the_cause(self):
        # Standard output keeps its two lines; the cause and whether updates
        # are configured follow on standard error and in the log.
        cases = [("", "updates are not configured: 'vl_velto -update' installs nothing until "
                      "UPDATE_KEY names the publisher's public key in vl_velto.ini"),
                 ("UPDATE_KEY /etc/velto/publisher.pub\n",
                  "updates are configured (UPDATE_SERVER update.velto.example, UPDATE_KEY "
                  "/etc/velto/publisher.pub): 'vl_velto -update' installs the newest database")]
        for ini, updates in cases:
            with self.subTest(ini=ini):
                s = self.server(start=False, ini=ini, env={"STUB_INIT_RESULT": "2"})
                rc, out = s.run(["-test"])
                self.assertEqual(rc, 1)
                self.assertTrue(out.endswith(
                    "Velto initialisation failed, vlworkInitialize returned 2\n is virus database "
                    "installed? (try running 'vl_velto -update')... Aborting now\n"), out)
                db = s.path("data/400.vps")
                cause = ("velto: cannot start: no database %s (VELTO4DIR): No such file or directory; "
                         "install one with 'vl_velto -update' or compile one with 'vpsc build SOURCE "
                         "-o %s'\n" % (db, db))
                err = s.err.decode()
                self.assertEqual(err, cause + "velto: " + updates + "\n")
                self.assertIn(":Err: " + cause, s.log())
                self.assertIn(":Err: velto: " + updates + "\n", s.log())


@unittest.skipUnless(IS_ROOT and NOBODY and can_overlay(), "needs root, nobody and unshare")
class UserSwitch(Case):
    def ids(self, pid):
        with open("/proc/%d/status" % pid) as f:
            text = f.read()
        return {k: v.split() for k, v in re.findall(r"^(Uid|Gid|Groups):\s*(.*)$", text, re.M)}

    def program_pid(self, s):
        # The child of unshare's shell is the program itself (exec).
        return s.proc.pid

    def test_switch_to_the_owner_of_the_home(self):
        s = self.server(start=False, user=None)
        home = s.path("home")
        os.mkdir(home)
        os.chown(home, NOBODY.pw_uid, NOBODY.pw_gid)
        os.chown(s.dir, NOBODY.pw_uid, NOBODY.pw_gid)
        s.toll = "g_home %s\n" % home
        s.start()
        m = s.message("m.eml")
        self.assertEqual(s.command("1 SCAN %s /e" % m), "1 OK - Message is clean")
        ids = self.ids(self.program_pid(s))
        self.assertEqual(ids["Uid"], [str(NOBODY.pw_uid)] * 4)
        self.assertEqual(ids["Gid"], [str(NOBODY.pw_gid)] * 4)
        self.assertNotIn("0", ids.get("Groups", []))
        s.quit()
        self.assertEqual(os.stat(s.path("vl_velto.log")).st_uid, NOBODY.pw_uid)
        self.assertIn(":Info: Switching vl_velto to be running as same user as tollbrook uid=%d "
                      "gid=%d\n" % (NOBODY.pw_uid, NOBODY.pw_gid), s.log())
        self.assertNotIn("could not switch", s.log())

    def test_no_switch(self):
        # A home owned by root, and a program not started as root.
        for user, owner in ((None, 0), ("nobody", 12345)):
            with self.subTest(user=user):
                s = self.server(start=False, user=user)
                home = s.path("home")
                os.mkdir(home)
                os.chown(home, owner, owner)
                s.toll = "g_home %s\n" % home
                if user:
                    s._prepare()  # the tree goes to nobody, the home to its owner
                    os.chown(home, owner, owner)
                    s._prepare = lambda: None
                s.start()
                m = s.message("m.eml")
                os.chmod(m, 0o644)
                self.assertEqual(s.command("1 SCAN %s /e" % m), "1 OK - Message is clean")
                ids = self.ids(self.program_pid(s))
                want = "0" if user is None else str(NOBODY.pw_uid)
                self.assertEqual(ids["Uid"][0], want)
                s.quit()
                self.assertNotIn("Switching", s.log())

    def test_home_missing(self):
        s = self.server(start=False, user=None, toll="g_home /nonexistent/velto-home\n")
        s.start()
        m = s.message("m.eml")
        s.send("1 SCAN %s /e" % m)
        # Reported before the log is open: on standard error, so the first
        # reply on standard output is the answer to the first command.
        self.assertEqual(s.reply(), "1 OK - Message is clean")
        self.assertEqual(s.quit(), (0, ""))
        self.assertIn(b"Can't determine tollbrook home directory ", s.err)


@functools.lru_cache(maxsize=None)
def real_engine():
    """The engine library's folder and the sample database, once a program
    run has shown that the engine can scan with them. Raises SkipTest only
    when a tool the runs need is missing; anything of the build that is
    missing or cannot scan fails the test."""
    lib = os.path.join(BINARY_DIR, "lib", "libveltoengine.so")
    db = os.path.join(BINARY_DIR, "share", "velto4", "400.vps")
    if shutil.which("nm") is None:
        raise unittest.SkipTest("nm is not installed")
    if ipc_namespace() is None:
        raise unittest.SkipTest("unshare --ipc is not permitted here")
    if not os.path.exists(lib):
        raise AssertionError("the engine library is not built: " + lib)
    syms = subprocess.run(["nm", "-D", "--defined-only", lib], capture_output=True, text=True).stdout
    if not re.search(r" T vlfilesScanReal$", syms, re.M):
        raise AssertionError("the engine does not export vlfilesScanReal")
    if not os.path.exists(db):
        raise AssertionError("the sample database is not built: " + db)
    s = MailServer(engine_dir=os.path.dirname(lib), ipc=True)
    try:
        with open(db, "rb") as f:
            s.write("data/400.vps", f.read())
        rc, out = s.run(["-version"])
    finally:
        s.close()
    if rc != 0:
        raise AssertionError("the engine cannot scan: vl_velto -version ended with %d:\n%s" % (rc, out))
    return os.path.dirname(lib), db


def damaged_zip(workdir, name, members):
    """A zip archive made by zip (members stored) whose last member's data
    no longer match its CRC-32: one byte inside it is flipped."""
    data = bytearray(make_zip(workdir, name, members))
    last = members[sorted(members)[-1]]
    at = data.rindex(last) + len(last) // 2
    data[at] ^= 0xFF
    return bytes(data)


class EndToEnd(Case):
    """The real engine and the sample database. Every program run has a
    working directory of its own, a copy of the database as VELTO4DIR, a
    fresh VELTO4TMPDIR and an IPC namespace of its own."""

    def setUp(self):
        super().setUp()
        self.lib, self.db = real_engine()

    def engine_server(self, **kw):
        s = self.server(start=False, engine_dir=self.lib, ipc=True, **kw)
        with open(self.db, "rb") as f:
            s.write("data/400.vps", f.read())
        return s

    def assert_temp_empty(self, s):
        left = []
        for root, dirs, files in os.walk(s.path("tmp")):
            left += [os.path.join(root, f) for f in files]
        self.assertEqual(left, [])

    def test_clean_and_eicar(self):
        s = self.engine_server(env={"VL_VELTO_TEST_STATUS_PERIOD": "2"})
        clean = s.message("clean.eml")
        eicar = s.message("eicar.eml", body="see below\n" + EICAR + "\n")
        env = s.write("env", "MAIL FROM:<sender@example.org>\nRCPT TO:<rcpt@example.net>\n")
        # All lines at once, as "printf ... | vl_velto" gives them.
        rc, out = s.run([], stdin=("7 SCAN %s %s\n8 SCAN %s %s\nquit\n" % (
            clean, env, eicar, env)).encode())
        self.assertEqual((rc, out), (0, "7 OK - Message is clean\n"
                                        "8 REJECT - Virus detected (EICAR-Test-File)\n"))
        self.assertIn(":Info: Virus detected (EICAR-Test-File) in (%s)\n" % eicar, s.log())
        # One line at a time, with the raw test file as a message as well.
        s.start()
        raw = s.write("raw.eml", EICAR)
        cases = [("7 SCAN %s %s" % (clean, env), "7 OK - Message is clean"),
                 ("8 SCAN %s %s" % (eicar, env), "8 REJECT - Virus detected (EICAR-Test-File)"),
                 ("9 SCAN %s %s" % (raw, env), "9 REJECT - Virus detected (EICAR-Test-File)"),
                 ("10 SCAN %s %s" % (clean, env), "10 OK - Message is clean")]
        for line, want in cases:
            with self.subTest(line=line):
                self.assertEqual(s.command(line), want)
        self.wait_for(lambda: s.status().startswith("VELTO antivirus blocked 2 of 4 messages"),
                      timeout=10, what="the status file's counters")
        self.assertEqual(s.quit("quit"), (0, ""))
        self.assert_temp_empty(s)

    def test_jobs(self):
        s = self.engine_server()
        rc, out = s.run(["-test"])
        self.assertEqual(rc, 0)
        self.assertTrue(out.endswith("Velto installed and working :-)\n"), out)
        rc, out = s.run(["-version"])
        self.assertEqual(rc, 0)
        self.assertRegex(out, r"^vl_velto version 1\.1 \nVELTO virus database version [0-9a-f]+-[0-9]+ "
                              r"\(.*\)\n$")

    def test_scripts_run(self):
        """scripts/run as a user calls it, from a scratch copy of the checkout's
        top whose build/ is this build and whose data/ is the checkout's, so
        its working directory run/ is a fresh one of its own."""
        top = os.path.join(self.engine_server().dir, "top")
        os.makedirs(os.path.join(top, "scripts"))
        shutil.copy2(os.path.join(SOURCE_DIR, "scripts", "run"), os.path.join(top, "scripts"))
        os.symlink(BINARY_DIR, os.path.join(top, "build"))
        os.symlink(os.path.join(SOURCE_DIR, "data"), os.path.join(top, "data"))
        env = {k: v for k, v in os.environ.items() if not k.startswith("VELTO4")}
        for args, check in (
                (["-test"], lambda out: self.assertTrue(
                    out.endswith("Scanning clean email    : SUCCESS - Message is clean\n"
                                 "Velto installed and working :-)\n"),
                    out)),
                (["-version"], lambda out: self.assertRegex(
                    out, r"vl_velto version 1\.1 \nVELTO virus database version [0-9a-f]+-[0-9]+ "
                         r"\(.*\)\n$"))):
            with self.subTest(args=args):
                p = subprocess.run(ipc_namespace() + ["bash", os.path.join(top, "scripts", "run")]
                                   + args, capture_output=True, text=True, env=env, timeout=120,
                                   stdin=subprocess.DEVNULL)
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                check(p.stdout)
        self.assertTrue(os.path.isfile(os.path.join(top, "run", "data", "400.vps")))
        self.assertTrue(os.path.isfile(os.path.join(top, "run", "vl_velto.log")))
        # Served from a terminal, it says on standard error what to type;
        # standard output stays the protocol's (nothing before QUIT).
        master, slave = os.openpty()
        try:
            os.write(master, b"QUIT\n")
            p = subprocess.run(ipc_namespace() + ["bash", os.path.join(top, "scripts", "run")],
                               capture_output=True, text=True, env=env, timeout=120, stdin=slave)
        finally:
            os.close(slave)
            os.close(master)
        self.assertEqual((p.returncode, p.stdout), (0, ""), p.stderr)
        self.assertIn("run: type commands such as '1 SCAN /absolute/message /absolute/envelope', "
                      "then QUIT", p.stderr)
        self.assertIn("run: building the engine, the filter and the compiler...\n", p.stderr)

    def test_mailstore(self):
        s = self.engine_server()
        store = s.path("store")
        for d in ("a/deep", "b", "elsewhere"):
            os.makedirs(os.path.join(store, d))
        make_message(os.path.join(store, "a", "clean.eml"))
        make_message(os.path.join(store, "a", "deep", "eicar.eml"), body=EICAR + "\n")
        z = make_zip(s.dir, "v.zip", {"eicar.com": EICAR.encode(), "notes.txt": b"notes\n" * 50},
                     level=9)
        make_message(os.path.join(store, "b", "zipped.eml"), attachments=[("v.zip", z)])
        make_message(os.path.join(store, "elsewhere", "x.eml"), body=EICAR + "\n")
        # Linked, not descended: the infected message behind it stays put.
        os.symlink(os.path.join(store, "elsewhere"), os.path.join(store, "a", "link"))
        rc, out = s.run(["-scan_mailstore", store + "/"], stdin=None)
        self.assertEqual(rc, 0, out)
        lines = out.splitlines()
        self.assertEqual(lines[0], "Scanning mailstore %s/" % store)
        self.assertEqual(lines[-1], "Messages quaranteened:3", out)
        for rel in ("a/deep/eicar.eml", "b/zipped.eml", "elsewhere/x.eml"):
            with self.subTest(rel=rel):
                self.assertIn("Quarantined to (%s/quarantine/%s)" % (store, rel), lines)
                self.assertTrue(os.path.isfile(os.path.join(store, "quarantine", rel)))
                self.assertFalse(os.path.lexists(os.path.join(store, rel)))
        self.assertNotIn("Scanning %s/a/link" % store, lines)
        self.assertTrue(os.path.isfile(os.path.join(store, "a", "clean.eml")))
        self.assertTrue(os.path.islink(os.path.join(store, "a", "link")))
        for d in ("quarantine", "quarantine/a", "quarantine/a/deep", "quarantine/b"):
            got = subprocess.run(["stat", "-c", "%a", os.path.join(store, d)],
                                 capture_output=True, text=True).stdout.strip()
            self.assertEqual(got, "700", d)
        listing = subprocess.run(["ls", "-lR", os.path.join(store, "quarantine")],
                                 capture_output=True, text=True).stdout
        self.assertRegex(listing, r"drwx------ .* deep\n")
        self.assertIn("zipped.eml", listing)

        rc, out = s.run(["-scan_mailstore", store + "/"], stdin=None)
        self.assertEqual(rc, 0)
        self.assertTrue(out.endswith("Messages quaranteened:0\n"), out)
        self.assertNotIn("Scanning %s/quarantine/" % store, out)
        self.assertTrue(os.path.isfile(os.path.join(store, "quarantine", "b", "zipped.eml")))
        self.assert_temp_empty(s)

    def test_start_up_causes(self):
        """Each way the database is refused: the two lines on standard output
        as ever, then the path and the cause on standard error and in the log."""
        data = lambda s: s.path("data")
        db = lambda s: s.path("data/400.vps")

        def truncate(n):
            def cut(s):
                with open(self.db, "rb") as f:
                    s.write("data/400.vps", f.read()[:n])
            return cut

        cases = [
            ("database missing", lambda s: os.unlink(db(s)), {},
             lambda s: "no database %s (VELTO4DIR): No such file or directory" % db(s)),
            ("VELTO4DIR unset", lambda s: None, {"VELTO4DIR": None},
             lambda s: "the data directory /var/lib/velto4 (VELTO4DIR is not set, the default) "
                       "cannot be used: No such file or directory; create it or set VELTO4DIR"),
            ("group-writable database", lambda s: os.chmod(db(s), 0o664), {},
             lambda s: "the database %s is writable by group or others, so the engine refuses it: "
                       "chmod go-w %s" % (db(s), db(s))),
            ("group-writable data directory", lambda s: os.chmod(data(s), 0o775), {},
             lambda s: "the data directory %s is writable by group or others, so the engine refuses "
                       "it: chmod go-w %s" % (data(s), data(s))),
            ("database shorter than its header", truncate(100), {},
             lambda s: "the database %s is damaged: 100 bytes, shorter than its 652-byte header "
                       "(truncated)" % db(s)),
            ("database cut in its body", truncate(900), {},
             lambda s: "the database %s is damaged: its body does not expand" % db(s)),
        ]
        head = re.compile(r"Velto initialisation failed, vlworkInitialize returned [0-9]+\n is virus "
                          r"database installed\? \(try running 'vl_velto -update'\)\.\.\. Aborting now\n$")
        for name, damage, env, cause in cases:
            with self.subTest(case=name):
                if name == "VELTO4DIR unset" and os.path.lexists("/var/lib/velto4"):
                    self.skipTest("/var/lib/velto4 exists on this machine")
                s = self.engine_server(env=env)
                damage(s)
                rc, out = s.run(["-test"])
                self.assertEqual(rc, 1)
                self.assertRegex(out, head)
                err = s.err.decode()
                self.assertIn("velto: cannot start: " + cause(s), err)
                self.assertIn(":Err: velto: cannot start: " + cause(s), s.log())

    def test_unreadable_message_fails_closed_as_asked(self):
        if not IS_ROOT or not NOBODY:
            self.skipTest("needs root and the user nobody (root reads every file)")
        s = self.engine_server(ini="LOG_LEVLE debug\nVIRUS_BLOCK_FAILURES = true\n")
        m = s.message("m.eml", body=EICAR + "\n")
        os.chmod(m, 0)
        s.start()
        self.assertEqual(s.command("1 SCAN %s /e" % m).split(" - ")[0], "1 REJECT")
        self.assertEqual(s.quit(), (0, ""))
        self.assertIn(":Err: vl_velto.ini line 1: unknown key LOG_LEVLE, ignored\n", s.log())
        self.assertRegex(s.log(), r":Err: velto: code [0-9]+ means: ")

    def test_virus_before_damage_or_failure(self):
        """A detection stays a detection whatever the sender puts after it.
        The damaged member is one whose bytes no longer match its CRC-32; the
        failing one is a member too large for the engine's temporary folder
        (a small private file system)."""
        virus = "REJECT - Virus detected (EICAR-Test-File)"
        warning = ":Err: velto: Warning (0x0000a48d - archive is corrupted) while scanning "
        error = ":Err: velto: Error (0x0000a44a) while scanning "
        eicar = EICAR.encode()
        big = b"\0" * 2000000
        cases = [
            # (name, attachments by a function of the working directory,
            #  temporary space, reply, the report that must follow the find)
            ("one archive: the virus, then a damaged member",
             lambda d: [("v.zip", damaged_zip(d, "v.zip", {"a.com": eicar,
                                                           "z.txt": b"x" * 5000}))],
             None, virus, warning + "%s/v.zip/z.txt"),
            ("an infected archive, then a damaged one",
             lambda d: [("v.zip", make_zip(d, "v.zip", {"a.com": eicar})),
                        ("w.zip", damaged_zip(d, "w.zip", {"z.txt": b"x" * 5000}))],
             None, virus, warning + "%s/w.zip/z.txt"),
            ("one archive: the virus, then a member that cannot be unpacked",
             lambda d: [("v.zip", make_zip(d, "v.zip", {"a.com": eicar, "big.bin": big},
                                           level=9))],
             256 * 1024, virus, error + "%s/v.zip/big.bin"),
            ("an infected archive, then one that cannot be unpacked",
             lambda d: [("v.zip", make_zip(d, "v.zip", {"a.com": eicar})),
                        ("w.zip", make_zip(d, "w.zip", {"big.bin": big}, level=9))],
             256 * 1024, virus, error + "%s/w.zip/big.bin"),
            # The controls: the damage and the failure alone.
            ("a damaged archive alone",
             lambda d: [("w.zip", damaged_zip(d, "w.zip", {"z.txt": b"x" * 5000}))],
             None, "REJECT - Warning - Archive is corrupted", warning + "%s/w.zip/z.txt"),
            ("an archive that cannot be unpacked alone",
             lambda d: [("w.zip", make_zip(d, "w.zip", {"big.bin": big}, level=9))],
             256 * 1024, "OK - Velto error (Unknown scanning error)", error + "%s/w.zip/big.bin"),
        ]
        for name, attachments, space, reply, report in cases:
            with self.subTest(case=name):
                s = self.engine_server(ini="LOG_LEVEL debug\n", tmpfs=space)
                m = s.message("m.eml", attachments=attachments(s.dir))
                s.start()
                self.assertEqual(s.command("1 SCAN %s /e" % m), "1 " + reply)
                self.assertEqual(s.quit(), (0, ""))
                log = s.log()
                self.assertIn(report % m, log)
                if reply == virus:
                    found = log.index(":dbg: Virus EICAR-Test-File detected in %s/v.zip/a.com\n" % m)
                    self.assertLess(found, log.index(report % m))
                self.assert_temp_empty(s)


if __name__ == "__main__":
    unittest.main()
