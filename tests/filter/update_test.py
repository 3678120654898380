#!/usr/bin/env python3
"""The database update job ("vl_velto -update") against real servers on
127.0.0.1: nginx (strict If-Modified-Since), python3's http.server and the
scripted peer (tests/common/net/peer.py in directory mode, with faults).

Every row has folders of its own (working directory, D = VELTO4DIR,
T = VELTO4TMPDIR, the served tree) and prints its status word, whether
D/400.vps now equals the installed copy it started with or the new one, and
the log line that tells why. Every refused row must leave D/400.vps and
D/400vps.md5 byte-identical and no stray file in D. Signatures are checked
independently with Python's cryptography and with openssl.

Environment: VL_VELTO, VPSC (the built programs), VELTO_SOURCE_DIR.
"""
import hashlib
import os
import pwd
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

VL_VELTO = os.path.abspath(os.environ["VL_VELTO"]) if os.environ.get("VL_VELTO") else ""
VPSC = os.path.abspath(os.environ["VPSC"]) if os.environ.get("VPSC") else ""
SOURCE = os.environ.get("VELTO_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
PEER = os.path.join(SOURCE, "tests", "common", "net", "peer.py")
FTOK = os.path.join(SOURCE, "tests", "engine", "core", "dbset", "ftok.py")
IS_ROOT = os.geteuid() == 0
try:
    NOBODY = pwd.getpwnam("nobody")
except KeyError:
    NOBODY = None

WORDS = {
    0: "In Progress",
    1: "FAILED(see vl_velto.log, and tollbrook's velto.log)",
    2: "SUCCESS(no upgrade)",
    3: "SUCCESS(with upgrade)",
    4: "FAILED(database not trusted, see vl_velto.log)",
}
FAILED_TEXT = "update failed (see vl_velto.log) \n"
HEADER = 652

STAND_INS = {
    "good": ('#!/bin/sh\nenv > "$VELTO4DIR/../reload.env"\n'
             'cp "$VELTO4TMPDIR/400.vps" "$VELTO4DIR/400.vps" && exit 0\nexit 5\n'),
    "exit2": '#!/bin/sh\ncp "$VELTO4TMPDIR/400.vps" "$VELTO4DIR/400.vps"\nexit 2\n',
    "hang": '#!/bin/sh\nexec sleep 30\n',
    "cut": '#!/bin/sh\nhead -c 1000 "$VELTO4TMPDIR/400.vps" > "$VELTO4DIR/400.vps"\nexit 0\n',
    "groupw": '#!/bin/sh\ntouch "$VELTO4DIR/../reload.ran"\ncp "$VELTO4TMPDIR/400.vps" "$VELTO4DIR/400.vps"\nexit 0\n',
}

_ns = []


def ipc_prefix():
    """unshare --ipc (or with a user namespace when not root): the job may
    remove a System V semaphore, and parallel tests must not meet on keys."""
    if not _ns:
        found = []
        if shutil.which("unshare"):
            for p in (["unshare", "--ipc"], ["unshare", "-r", "--ipc"]):
                if subprocess.run(p + ["true"], capture_output=True).returncode == 0:
                    found = p
                    break
        _ns.append(found)
    return _ns[0]


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def wait_port(port, proc=None, seconds=10):
    end = time.time() + seconds
    while time.time() < end:
        if proc is not None and proc.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def make_db(version, size, seed):
    """A database file as far as the job reads one: the 652-byte header with
    the version word at offset 256, then body bytes."""
    head = bytearray(HEADER)
    struct.pack_into("<I", head, 256, version)
    body = hashlib.shake_256(b"db%d" % seed).digest(max(0, size - HEADER))
    return bytes(head[:size]) + body if size >= HEADER else bytes(head[:size])


try:
    from cryptography.exceptions import InvalidSignature
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
    HAVE_CRYPTOGRAPHY = True
except ImportError:
    HAVE_CRYPTOGRAPHY = False
    print("skip: the checks against Python's cryptography need python3-cryptography")


def py_verify(pub_pem, data, sig):
    """Python's cryptography's verdict on a signature (None: key not Ed25519)."""
    try:
        key = serialization.load_pem_public_key(pub_pem)
    except ValueError:
        return None
    if not isinstance(key, Ed25519PublicKey):
        return None
    try:
        key.verify(sig, data)
        return True
    except InvalidSignature:
        return False


class Keys:
    """Key pairs made once: vpsc's good and wrong keys, and openssl's."""

    def __init__(self, base):
        self.base = base
        for name in ("good", "wrong"):
            run([VPSC, "keygen", "-o", self.path(name)])
        self.have_openssl = shutil.which("openssl") is not None
        if self.have_openssl:
            run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", self.path("ossl") + ".key"])
            run(["openssl", "pkey", "-in", self.path("ossl") + ".key", "-pubout", "-out",
                 self.path("ossl") + ".pub"])
            run(["openssl", "genpkey", "-algorithm", "x25519", "-out", self.path("x25519") + ".key"])
            run(["openssl", "pkey", "-in", self.path("x25519") + ".key", "-pubout", "-out",
                 self.path("x25519") + ".pub"])

    def path(self, name):
        return os.path.join(self.base, name)

    def pub(self, name):
        return self.path(name) + ".pub"

    def sign(self, data_path, name, out):
        if name == "ossl":
            run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", self.path("ossl") + ".key",
                 "-in", data_path, "-out", out])
        else:
            run([VPSC, "sign", data_path, "-k", self.path(name) + ".key", "-o", out])


def run(cmd, **kw):
    p = subprocess.run(cmd, capture_output=True, timeout=60, **kw)
    if p.returncode != 0:
        raise AssertionError("%s failed: %s" % (cmd, p.stderr.decode(errors="replace")))
    return p


OLD = make_db(0x00040001, 3000, 1)
NEW = make_db(0x00040002, 5000, 2)
OLDER = make_db(0x00040000, 4000, 3)
SHORT = make_db(0x00040002, 400, 4)


def slurp(path):
    with open(path, "rb") as f:
        return f.read()


def slurp_text(path):
    with open(path, encoding="latin-1") as f:
        return f.read()


def md5_text(data):
    return hashlib.md5(data).hexdigest() + "\n"


class Row:
    """One case: its folders, its server and its run of the job."""

    def __init__(self, case, name):
        self.case = case
        self.name = name
        self.dir = tempfile.mkdtemp(prefix="upd_%s_" % name)
        os.chmod(self.dir, 0o755)
        self.work = self.p("work")
        self.D = self.p("D")
        self.T = self.p("T")
        self.S = os.path.join(self.T, "velto_update")
        self.www = self.p("www", "files", "latest")
        for d in (self.work, self.p("work", "velto"), self.D, self.T, self.www):
            os.makedirs(d, mode=0o755)
            os.chmod(d, 0o755)
        self.procs = []
        self.env = {}
        self.port = None
        self.key = case.keys.pub("good")
        self.extra_ini = ""
        # Installed: the old database and its checksum file.
        self.put(self.D, "400.vps", OLD)
        self.put(self.D, "400vps.md5", md5_text(OLD))

    def p(self, *names):
        return os.path.join(self.dir, *names)

    @staticmethod
    def put(folder, name, data, mode=0o644):
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(data.encode() if isinstance(data, str) else data)
        os.chmod(path, mode)
        return path

    def serve_files(self, db=NEW, signer="good", sig=True, md5=None):
        """The served tree: 400vps.md5, 400.vps and its signature."""
        self.put(self.www, "400vps.md5", md5 if md5 is not None else md5_text(db))
        dbp = self.put(self.www, "400.vps", db)
        if sig:
            self.case.keys.sign(dbp, signer, os.path.join(self.www, "400.vps.sig"))
        stamp = time.time() - 3600
        for n in os.listdir(self.www):
            os.utime(os.path.join(self.www, n), (stamp, stamp))
        self.served = db

    def stand_in(self, kind, mode=0o755):
        if kind in STAND_INS:
            self.put(self.D, "veltovpsreload", STAND_INS[kind], 0o775 if kind == "groupw" else mode)

    # ---- servers ------------------------------------------------------------------
    def start_peer(self, *faults):
        log = self.p("peer.log")
        cmd = [sys.executable, PEER, "--dir", self.p("www"), "--lifetime", "120", "--log", log]
        for f in faults:
            cmd += ["--fault", f]
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.procs.append(proc)
        self.port = int(proc.stdout.readline())
        self.peer_log = log

    def start_nginx(self):
        nginx = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)
        if not nginx:
            self.case.skipTest("nginx is not installed")
        port = free_port()
        ng = self.p("ng")
        os.makedirs(os.path.join(ng, "t"))
        with open(os.path.join(ng, "nginx.conf"), "w") as f:
            f.write("daemon off; master_process off; pid %s/nginx.pid; error_log stderr;\n"
                    "events {}\nhttp { access_log %s/access.log;\n"
                    "  client_body_temp_path %s/t; proxy_temp_path %s/t; fastcgi_temp_path %s/t;\n"
                    "  uwsgi_temp_path %s/t; scgi_temp_path %s/t;\n"
                    "  server { listen 127.0.0.1:%d; root %s; } }\n"
                    % (ng, ng, ng, ng, ng, ng, ng, port, self.p("www")))
        proc = subprocess.Popen([nginx, "-e", "stderr", "-p", ng, "-c", os.path.join(ng, "nginx.conf")],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(proc)
        if not wait_port(port, proc):
            raise AssertionError("nginx did not start")
        self.port = port
        self.access_log = os.path.join(ng, "access.log")

    def start_python_http(self):
        port = free_port()
        proc = subprocess.Popen([sys.executable, "-m", "http.server", str(port), "--bind", "127.0.0.1",
                                 "--directory", self.p("www")],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(proc)
        if not wait_port(port, proc):
            raise AssertionError("python3 -m http.server did not start")
        self.port = port

    # ---- the job --------------------------------------------------------------------
    def settings(self):
        port = self.port if self.port else free_port()  # a free port: nobody answers
        text = "UPDATE_SERVER 127.0.0.1:%d\n" % port
        if self.key is not None:
            text += "UPDATE_KEY %s\n" % self.key
        text += self.extra_ini
        self.put(self.work, "vl_velto.ini", text)

    def environment(self):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LD_LIBRARY_PATH": "",
               "VELTO4DIR": self.D, "VELTO4TMPDIR": self.T, "TZ": "UTC",
               "VL_VELTO_TEST_RELOAD_WAIT": "3", "VL_VELTO_TEST_DOWNLOAD_MS": "2000"}
        for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if k in os.environ:
                env[k] = os.environ[k]
        env.update(self.env)
        return env

    def job_command(self, args=()):
        return [VL_VELTO] + list(args) + ["-update"]

    def run(self, args=(), wrap=None):
        self.settings()
        self.before = self.snapshot()
        cmd = self.job_command(args)
        if wrap:
            cmd = wrap(cmd)
        else:
            cmd = ipc_prefix() + cmd
        p = subprocess.run(cmd, cwd=self.work, env=self.environment(), capture_output=True, timeout=90)
        self.rc = p.returncode
        self.out = p.stdout.decode("latin-1")
        self.err = p.stderr.decode("latin-1")
        return self

    def snapshot(self):
        files = {}
        for n in os.listdir(self.D):
            with open(os.path.join(self.D, n), "rb") as f:
                files[n] = f.read()
        return files

    def word(self):
        path = self.p("work", "velto", "lastupdate.dat")
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return f.read()

    def log(self):
        path = self.p("work", "vl_velto.log")
        return slurp_text(path) if os.path.exists(path) else ""

    def db(self):
        with open(os.path.join(self.D, "400.vps"), "rb") as f:
            return f.read()

    def md5(self):
        with open(os.path.join(self.D, "400vps.md5"), "rb") as f:
            return f.read()

    def close(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
            if proc.stdout:
                proc.stdout.close()
        subprocess.run(["chmod", "-R", "u+rwX", self.dir], capture_output=True)
        shutil.rmtree(self.dir, ignore_errors=True)


class UpdateCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not VL_VELTO or not os.path.exists(VL_VELTO) or not VPSC or not os.path.exists(VPSC):
            raise unittest.SkipTest("VL_VELTO and VPSC must name the built programs")
        cls.base = tempfile.mkdtemp(prefix="upd_keys_")
        os.chmod(cls.base, 0o755)
        cls.keys = Keys(cls.base)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.base, ignore_errors=True)

    def setUp(self):
        self.rows = []

    def tearDown(self):
        for r in self.rows:
            r.close()

    def row(self, name):
        r = Row(self, name)
        self.rows.append(r)
        return r

    def report(self, r, want_word, want_db, line):
        """Prints the row and checks its outcome. want_db: "old" or "new"."""
        word = r.word()
        got_db = "old" if r.db() == OLD else "new" if r.db() == r.served else "other"
        log = r.log()
        print("%-22s %-52s cmp=%-4s %s" % (r.name, word, got_db,
                                            next((l for l in log.splitlines() if line in l), "-")))
        self.assertEqual(r.rc, 0, r.err)
        self.assertEqual(word, WORDS[want_word] if want_word is not None else None, log)
        self.assertEqual(got_db, want_db, log)
        self.assertIn(line, log)
        if want_db == "old":
            # Refused: D exactly as it was, nothing new in it.
            self.assertEqual(r.snapshot(), r.before, "D changed in a refused row")
        else:
            self.assertEqual(sorted(os.listdir(r.D)), sorted(r.before), "a stray file in D")
        for n in os.listdir(r.D):
            st = os.lstat(os.path.join(r.D, n))
            if n != "veltovpsreload":
                self.assertEqual(st.st_mode & 0o133, 0, n)
        st = os.lstat(r.p("work", "velto", "lastupdate.dat")) if word is not None else None
        if st:
            self.assertEqual(st.st_mode & 0o133, 0)

    # ---- the main paths ------------------------------------------------------------
    def test_upgrades(self):
        cases = [
            ("nginx", "start_nginx"),
            ("python_http", "start_python_http"),
            ("peer", "start_peer"),
        ]
        for name, start in cases:
            with self.subTest(server=name):
                r = self.row(name)
                r.serve_files()
                r.stand_in("good")
                getattr(r, start)()
                r.run()
                self.report(r, 3, "new", "Status (SUCCESS(with upgrade)) stored in velto/lastupdate.dat")
                self.assertEqual(r.md5(), md5_text(NEW).encode())
                self.assertEqual(r.out, "")
                self.assertIn("Exit of condition of veltovpsreload is=0 (should be 0 or 1)\n", r.log())
                self.assertIn("Veltos virus database updated so updating %s/400vps.md5\n" % r.S, r.log())
                self.assertIn(":Info: Update completed :-)\n", r.log())
                # Exactly the four entries, S as the temporary folder.
                with open(r.p("reload.env")) as f:
                    env = sorted(l for l in f.read().splitlines()
                                 if not l.startswith(("PWD=", "SHLVL=", "_=", "OLDPWD=")))
                self.assertEqual(env, sorted(["PATH=" + r.environment()["PATH"], "LD_LIBRARY_PATH=",
                                              "VELTO4DIR=" + r.D, "VELTO4TMPDIR=" + r.S]))
                st = os.lstat(r.S)
                self.assertEqual(st.st_mode & 0o777, 0o700)
                self.assertTrue(not HAVE_CRYPTOGRAPHY or py_verify(slurp(r.key), r.db(),
                                          slurp(os.path.join(r.S, "400.vps.sig"))))

    def test_no_upgrade(self):
        # Same checksum text: the database is never asked for.
        r = self.row("same_checksum")
        r.serve_files(db=OLD)
        r.stand_in("good")
        r.start_peer()
        r.run()
        r.served = OLD
        self.report(r, 2, "old", "Already have latest virus database so not updating")
        self.assertEqual(r.out, "Already have latest virus database so not updating\n")
        with open(r.peer_log) as f:
            self.assertEqual(f.read(), "GET /files/latest/400vps.md5\n")
        # Both checksum files missing: the empty texts are equal.
        r = self.row("both_md5_missing")
        os.unlink(os.path.join(r.D, "400vps.md5"))
        r.serve_files()
        r.start_peer("400vps.md5=nm")
        r.run()
        self.report(r, 2, "old", "Already have latest virus database so not updating")

    def test_refused(self):
        # name, setup, peer faults, word, log line, python's verdict on the signature
        def wrong_key(r):
            r.serve_files(signer="wrong")

        def no_sig(r):
            r.serve_files(sig=False)

        def older(r):
            r.serve_files(db=OLDER)

        def short(r):
            r.serve_files(db=SHORT)

        def short_sig(r):
            r.serve_files()
            with open(os.path.join(r.www, "400.vps.sig"), "r+b") as f:
                f.truncate(63)

        def plain(r):
            r.serve_files()

        def no_key(r):
            r.serve_files()
            r.key = None

        rows = [
            ("wrong_key", wrong_key, (), 4, "signature check of", False),
            ("missing_sig", no_sig, (), 4, "the database has no signature on the server", None),
            ("sig_63_bytes", short_sig, (), 4, "has 63 bytes, not 64", None),
            ("cut_no_length", plain, ("400.vps=half",), 4, "signature check of", False),
            ("cut_with_length", plain, ("400.vps=cutcl",), 1, "Retrieval of latest database failed Error "
             "downloading", None),
            ("reset", plain, ("400.vps=reset",), 1, "Retrieval of latest database failed Connection closed",
             None),
            ("silence", plain, ("400.vps=silence",), 1, "Retrieval of latest database failed Connection "
             "closed", None),
            ("sig_reset", plain, ("400.vps.sig=reset",), 1, "Retrieval of latest database signature failed",
             None),
            ("older_version", older, (), 4, "database version 00040000 is older than the installed 00040001",
             True),
            ("below_header", short, (), 4, "below its 652-byte header", True),
            ("nm_no_staged_copy", plain, ("400.vps=nm",), 4, "not readable", None),
            ("no_update_key", no_key, (), 4, "no UPDATE_KEY is set", None),
        ]
        for name, setup, faults, word, line, verdict in rows:
            with self.subTest(row=name):
                r = self.row(name)
                setup(r)
                r.stand_in("good")
                r.start_peer(*faults)
                r.run()
                self.report(r, word, "old", line)
                if word == 4:
                    self.assertEqual(r.out, FAILED_TEXT)
                    self.assertIn(":Info: Update completed :-)\n", r.log())
                if verdict is not None and HAVE_CRYPTOGRAPHY:
                    staged = slurp(os.path.join(r.S, "400.vps"))
                    sig = slurp(os.path.join(r.S, "400.vps.sig"))
                    self.assertEqual(py_verify(slurp(r.case.keys.pub("good")), staged, sig),
                                     verdict)

    def test_server_gone(self):
        r = self.row("server_gone")
        r.serve_files()
        r.run()  # no server: the port is free
        self.report(r, 1, "old", "Retrieval of latest database version failed tcp: open (127.0.0.1:")
        self.assertEqual(r.out, "")

    def test_bad_key_files(self):
        good = self.keys.pub("good")

        def copy_key(r, mode=0o644):
            k = r.put(r.dir, "k.pub", slurp(good), mode)
            r.key = k
            return k

        def link(r):
            os.symlink(good, r.p("k.pub"))
            r.key = r.p("k.pub")

        def group_writable(r):
            copy_key(r, 0o664)

        def other_owner(r):
            k = copy_key(r)
            os.chown(k, NOBODY.pw_uid, NOBODY.pw_gid)

        def two_blocks(r):
            r.key = r.put(r.dir, "k.pub", slurp(good) * 2)

        def x25519(r):
            r.key = self.keys.pub("x25519")

        def private(r):
            r.key = self.keys.path("good") + ".key"

        def garbage(r):
            r.key = r.put(r.dir, "k.pub", "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA!!!!\n"
                                          "-----END PUBLIC KEY-----\n")

        def missing(r):
            r.key = r.p("none.pub")

        def directory(r):
            r.key = r.dir

        rows = [("key_link", link, "key file is a link"),
                ("key_group_writable", group_writable, "writable by group or others"),
                ("key_two_blocks", two_blocks, "more than one PEM block"),
                ("key_private", private, "no PEM block of the right kind"),
                ("key_garbage", garbage, "bad base64"),
                ("key_missing", missing, "No such file or directory"),
                ("key_directory", directory, "not a regular file")]
        if self.keys.have_openssl:
            rows.append(("key_x25519", x25519, "not an Ed25519 public key"))
        if IS_ROOT and NOBODY:
            rows.append(("key_other_owner", other_owner, "key file has another owner"))
        else:
            print("skip: key_other_owner needs root")
        for name, setup, why in rows:
            with self.subTest(row=name):
                r = self.row(name)
                r.serve_files()
                r.stand_in("good")
                setup(r)
                r.start_peer()
                r.run()
                self.report(r, 4, "old", why)
                self.assertIn("update: public key %s refused (" % r.key, r.log())

    def test_openssl_key_and_signature(self):
        if not self.keys.have_openssl:
            self.skipTest("openssl is not installed")
        r = self.row("openssl_signed")
        r.key = self.keys.pub("ossl")
        r.serve_files(signer="ossl")
        r.stand_in("good")
        r.start_nginx()
        r.run()
        self.report(r, 3, "new", "verified")
        p = subprocess.run(["openssl", "pkeyutl", "-verify", "-rawin", "-pubin", "-inkey", r.key, "-in",
                            os.path.join(r.D, "400.vps"), "-sigfile", os.path.join(r.S, "400.vps.sig")],
                           capture_output=True, text=True)
        self.assertEqual(p.stdout, "Signature Verified Successfully\n")

    # ---- reload program stand-ins ----------------------------------------------------------
    def test_stand_ins(self):
        rows = [
            ("exit2", "Exit of condition of veltovpsreload is=2 (should be 0 or 1)"),
            ("hang", "no response for 120 seconds, killing process"),
            ("cut", "vl_velto is forcing the update of the virus databse (%s/400.vps)"),
            ("missing", "lib_detach_handle failed (%s/veltovpsreload)(No such file or directory)"),
            ("groupw", "lib_detach_handle failed (%s/veltovpsreload)(writable by group or others)"),
        ]
        for kind, line in rows:
            with self.subTest(stand_in=kind):
                r = self.row("reload_" + kind)
                r.serve_files()
                r.stand_in(kind)
                r.start_peer()
                r.run()
                self.report(r, 1, "new", line.replace("%s", r.D) if "%s" in line else line)
                self.assertEqual(r.out, FAILED_TEXT)
                self.assertIn(":Err: Failed to run (%s/veltovpsreload)(" % r.D, r.log())
                self.assertEqual(r.md5(), md5_text(NEW).encode())
                self.assertFalse(os.path.exists(r.p("reload.ran")), "a group-writable program ran")

    # ---- the staging folder ----------------------------------------------------------------
    def test_staging(self):
        # A link planted at S: by another user in a shared T when we are root.
        r = self.row("S_link")
        os.chmod(r.T, 0o1777)
        os.makedirs(r.p("elsewhere"))
        if IS_ROOT and NOBODY and shutil.which("setpriv"):
            os.chown(r.p("elsewhere"), NOBODY.pw_uid, NOBODY.pw_gid)
            run(["setpriv", "--reuid=%d" % NOBODY.pw_uid, "--regid=%d" % NOBODY.pw_gid, "--clear-groups",
                 "ln", "-s", r.p("elsewhere"), r.S])
            self.assertEqual(os.lstat(r.S).st_uid, NOBODY.pw_uid)
        else:
            os.symlink(r.p("elsewhere"), r.S)
        r.serve_files()
        r.stand_in("good")
        r.start_peer()
        r.run()
        self.report(r, 1, "old", "update: staging folder %s refused (a link)" % r.S)
        self.assertEqual(os.listdir(r.p("elsewhere")), [])

        r = self.row("S_open")
        os.mkdir(r.S)
        os.chmod(r.S, 0o755)
        r.serve_files()
        r.start_peer()
        r.run()
        self.report(r, 1, "old", "update: staging folder %s refused (open to other users)" % r.S)

        # A link at the download's temporary name: replaced, its target untouched.
        r = self.row("tmp_link")
        os.mkdir(r.S, 0o700)
        victim = r.put(r.dir, "victim", "victim\n")
        os.symlink(victim, os.path.join(r.S, "400.vps_tmp"))
        r.serve_files()
        r.stand_in("good")
        r.start_peer()
        r.run()
        self.report(r, 3, "new", "SUCCESS(with upgrade)")
        self.assertEqual(slurp_text(victim), "victim\n")

        # D open to others: nothing runs from it or is installed into it.
        r = self.row("D_group_writable")
        os.chmod(r.D, 0o775)
        r.serve_files()
        r.stand_in("good")
        r.start_peer()
        r.run()
        self.report(r, 1, "old", "update: database folder %s refused (writable by group or others)" % r.D)

    def test_304_with_staged_copy(self):
        # nginx answers 304 only to the exact date: the staged copies keep
        # the served files' times, so both are answered "not modified".
        r = self.row("nm_staged")
        r.serve_files()
        os.mkdir(r.S, 0o700)
        for n in ("400.vps", "400.vps.sig"):
            shutil.copy2(os.path.join(r.www, n), os.path.join(r.S, n))
        r.stand_in("good")
        r.start_nginx()
        r.run()
        self.report(r, 3, "new", "verified")
        with open(r.access_log) as f:
            codes = [(l.split('"')[1].split()[1], l.split('"')[2].split()[0]) for l in f]
        self.assertEqual(codes, [("/files/latest/400vps.md5", "200"), ("/files/latest/400.vps", "304"),
                                 ("/files/latest/400.vps.sig", "304")])

    def test_modifiers(self):
        r = self.row("nofinal")
        r.serve_files()
        r.stand_in("good")
        r.start_peer()
        r.run(["-nofinal"])
        self.report(r, 0, "old", "Skipping final veltovpsreload and file renaming (quarlo testing only)")
        self.assertEqual(slurp(os.path.join(r.S, "400.vps")), NEW)

        # -nodownload: no server at all; what is staged is still verified.
        for name, tamper, word, db in (("nodownload", False, 3, "new"), ("nodownload_tampered", True, 4, "old")):
            with self.subTest(row=name):
                r = self.row(name)
                r.serve_files()
                os.mkdir(r.S, 0o700)
                for n in ("400.vps", "400.vps.sig", "400vps.md5"):
                    shutil.copy2(os.path.join(r.www, n), os.path.join(r.S, n))
                if tamper:
                    with open(os.path.join(r.S, "400.vps"), "r+b") as f:
                        f.seek(700)
                        f.write(b"X")
                r.stand_in("good")
                r.run(["-nodownload"])
                self.report(r, word, "new" if db == "new" else "old",
                            "Skipping new database download (quarlo testing only)")

    def test_two_jobs(self):
        r = self.row("two_jobs")
        r.extra_ini = "LOG_FLUSH true\n"
        r.serve_files()
        r.stand_in("hang")
        r.start_peer()
        r.settings()
        r.before = r.snapshot()
        first = subprocess.Popen(ipc_prefix() + r.job_command(), cwd=r.work, env=r.environment(),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            end = time.time() + 20
            while "virus database getting reloaded" not in r.log() and time.time() < end:
                time.sleep(0.05)
            self.assertIn("virus database getting reloaded", r.log())
            status = r.p("work", "velto", "lastupdate.dat")
            st = os.stat(status)
            second = subprocess.run(ipc_prefix() + r.job_command(), cwd=r.work, env=r.environment(),
                                    capture_output=True, timeout=30)
            self.assertEqual(second.returncode, 0)
            self.assertIn(":Info: update: another update job is running\n", r.log())
            st2 = os.stat(status)
            self.assertEqual((st.st_ino, st.st_mtime_ns), (st2.st_ino, st2.st_mtime_ns))
            self.assertEqual(r.word(), WORDS[0])
        finally:
            first.wait(60)
        r.rc, r.err = first.returncode, ""
        self.report(r, 1, "new", "no response for 120 seconds, killing process")

    def test_change_event(self):
        # The running engines' "N" (a semaphore keyed on D/400.vps) is removed
        # once the new database is in place; the file is replaced by one
        # rename, never removed first.
        if not ipc_prefix():
            self.skipTest("unshare --ipc is not permitted here")
        if not shutil.which("ipcs"):
            self.skipTest("ipcs (util-linux) is not installed")
        have_strace = shutil.which("strace") is not None
        if not have_strace:
            print("skip: the strace part needs strace")
        r = self.row("change_event")
        r.serve_files()
        r.start_peer()  # no reload program: the job installs itself
        key = int(subprocess.run([sys.executable, FTOK, os.path.join(r.D, "400.vps"), "N"],
                                 capture_output=True, text=True, check=True).stdout)
        trace = r.p("trace")
        strace = ("strace -f -qq -o '%s' -e trace=openat,rename,renameat,renameat2,unlink,unlinkat "
                  % trace) if have_strace else ""
        # semget(key, 1, IPC_CREAT | IPC_EXCL | 0644), as the engine makes "N".
        mksem = "import ctypes, sys; sys.exit(ctypes.CDLL(None).semget(%d, 1, 0o3644) < 0)" % key
        script = ("python3 -c '%s' && "
                  "ipcs -s > '%s' && %s\"$@\"; rc=$?; ipcs -s > '%s'; exit $rc"
                  % (mksem, r.p("ipcs.before"), strace, r.p("ipcs.after")))
        r.env = {"ASAN_OPTIONS": "detect_leaks=0"}
        r.run(wrap=lambda cmd: ipc_prefix() + ["sh", "-c", script, "sh"] + cmd)
        self.report(r, 1, "new", "vl_velto is forcing the update of the virus databse")
        hexkey = "0x%08x" % (key & 0xFFFFFFFF)
        self.assertIn(hexkey, slurp_text(r.p("ipcs.before")))
        self.assertNotIn(hexkey, slurp_text(r.p("ipcs.after")))
        self.assertNotIn("vl_velto will need to be restarted", r.log())
        if have_strace:
            lines = slurp_text(trace).splitlines()
            target = os.path.join(r.D, "400.vps")
            unlinks = [l for l in lines if "unlink" in l and ('"%s"' % target in l or ', "400.vps"' in l)]
            renames = [l for l in lines if "rename" in l and (l.rstrip().endswith("= 0") and (
                '"%s")' % target in l or ', "400.vps")' in l))]
            self.assertEqual(unlinks, [])
            self.assertEqual(len(renames), 1, "\n".join(lines))

    def test_change_event_not_removable(self):
        # A job that may not remove the engines' "N" (another user's) says a
        # restart is needed; the database is installed all the same.
        if not IS_ROOT or not NOBODY or not shutil.which("setpriv"):
            print("skip: change_event_not_removable needs root and setpriv")
            self.skipTest("needs root")
        if not ipc_prefix() or not shutil.which("ipcs"):
            self.skipTest("unshare --ipc or ipcs (util-linux) is missing")
        r = self.row("event_not_removable")
        r.serve_files()
        r.stand_in("good")
        r.start_peer()
        # The job runs as nobody: its own copy of the program, its folders nobody's.
        os.mkdir(r.p("bin"), 0o755)
        prog = os.path.join(r.p("bin"), "vl_velto")
        shutil.copy2(VL_VELTO, prog)
        os.chmod(prog, 0o755)
        run(["chown", "-R", "%d:%d" % (NOBODY.pw_uid, NOBODY.pw_gid), r.work, r.D, r.T])
        key = int(subprocess.run([sys.executable, FTOK, os.path.join(r.D, "400.vps"), "N"],
                                 capture_output=True, text=True, check=True).stdout)
        mksem = "import ctypes, sys; sys.exit(ctypes.CDLL(None).semget(%d, 1, 0o3644) < 0)" % key
        script = ("python3 -c '%s' && setpriv --reuid=%d --regid=%d --clear-groups \"$@\"; rc=$?; "
                  "ipcs -s > '%s'; exit $rc" % (mksem, NOBODY.pw_uid, NOBODY.pw_gid, r.p("ipcs.after")))
        r.job_command = lambda args=(): [prog] + list(args) + ["-update"]
        r.run(wrap=lambda cmd: ipc_prefix() + ["sh", "-c", script, "sh"] + cmd)
        self.report(r, 3, "new", "vl_velto will need to be restarted to effect virus db changes")
        self.assertIn("0x%08x" % (key & 0xFFFFFFFF), slurp_text(r.p("ipcs.after")))

    def test_full_file_systems(self):
        if not IS_ROOT or not shutil.which("unshare"):
            print("skip: full D and full T need root (a 1 MiB tmpfs under unshare -m)")
            self.skipTest("needs root")
        big = make_db(0x00040002, 2 * 1024 * 1024, 9)
        for which in ("D", "T"):
            with self.subTest(full=which):
                r = self.row("full_" + which)
                r.serve_files(db=big)
                r.start_peer()
                folder = r.D if which == "D" else r.T
                keep = r.p("keep")
                shutil.copytree(folder, keep)
                out = r.p("out")
                script = ("mount -t tmpfs -o size=1m,mode=0755 tmpfs '%s' && cp -a '%s/.' '%s/' && "
                          "\"$@\"; rc=$?; cp -a '%s/.' '%s/'; exit $rc" % (folder, keep, folder, folder, out))
                os.mkdir(out)
                r.run(wrap=lambda cmd: ["unshare", "-m", "--ipc", "sh", "-c", script, "sh"] + cmd)
                # What the private file system held at the end.
                if which == "D":
                    got = sorted(os.listdir(out))
                    self.assertEqual(got, ["400.vps", "400vps.md5"])
                    self.assertEqual(slurp(os.path.join(out, "400.vps")), OLD)
                    self.assertEqual(slurp_text(os.path.join(out, "400vps.md5")), md5_text(OLD))
                    line = "update: could not install %s/400.vps (No space left on device)" % r.D
                else:
                    line = "Retrieval of latest database failed tcp: write"
                word = r.word()
                print("%-22s %-52s %s" % (r.name, word, next((l for l in r.log().splitlines() if line in l), "-")))
                self.assertEqual(r.rc, 0)
                self.assertEqual(word, WORDS[1])
                self.assertIn(line, r.log())
                self.assertEqual(r.db(), OLD)


class Publisher(unittest.TestCase):
    """vpsc keygen, sign and verify against openssl."""

    def setUp(self):
        if not VPSC or not os.path.exists(VPSC):
            self.skipTest("VPSC must name the built program")
        self.dir = tempfile.mkdtemp(prefix="upd_pub_")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def p(self, n):
        return os.path.join(self.dir, n)

    def test_keygen_sign_verify(self):
        base = self.p("k")
        self.assertEqual(subprocess.run([VPSC, "keygen", "-o", base]).returncode, 0)
        self.assertEqual(os.stat(base + ".key").st_mode & 0o777, 0o600)
        key = slurp(base + ".key")
        again = subprocess.run([VPSC, "keygen", "-o", base], capture_output=True)
        self.assertNotEqual(again.returncode, 0)
        self.assertEqual(slurp(base + ".key"), key)
        db = self.p("400.vps")
        with open(db, "wb") as f:
            f.write(NEW)
        self.assertEqual(subprocess.run([VPSC, "sign", db, "-k", base + ".key"]).returncode, 0)
        sig = slurp(db + ".sig")
        self.assertEqual(len(sig), 64)
        ok = subprocess.run([VPSC, "verify", db, "-p", base + ".pub"], capture_output=True, text=True)
        self.assertEqual((ok.returncode, ok.stdout), (0, "Signature Verified Successfully\n"))
        self.assertTrue(not HAVE_CRYPTOGRAPHY or py_verify(slurp(base + ".pub"), NEW, sig))
        with open(db, "r+b") as f:
            f.seek(10)
            f.write(b"Z")
        bad = subprocess.run([VPSC, "verify", db, "-p", base + ".pub"], capture_output=True, text=True)
        self.assertEqual(bad.returncode, 1)
        self.assertFalse(HAVE_CRYPTOGRAPHY and py_verify(slurp(base + ".pub"), slurp(db), sig))
        if not shutil.which("openssl"):
            print("skip: the openssl part needs openssl")
            return
        with open(db, "wb") as f:
            f.write(NEW)
        v = subprocess.run(["openssl", "pkeyutl", "-verify", "-rawin", "-pubin", "-inkey", base + ".pub", "-in",
                            db, "-sigfile", db + ".sig"], capture_output=True, text=True)
        self.assertEqual(v.stdout, "Signature Verified Successfully\n")
        pub = subprocess.run(["openssl", "pkey", "-in", base + ".key", "-pubout"], capture_output=True)
        self.assertEqual(pub.stdout, slurp(base + ".pub"))
        # openssl's own key and signature are read by vpsc.
        run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", self.p("o.key")])
        run(["openssl", "pkey", "-in", self.p("o.key"), "-pubout", "-out", self.p("o.pub")])
        run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", self.p("o.key"), "-in", db, "-out", self.p("o.sig")])
        self.assertEqual(subprocess.run([VPSC, "verify", db, "-p", self.p("o.pub"), "-s", self.p("o.sig")],
                                        capture_output=True).returncode, 0)
        # Ed25519 is deterministic: vpsc signs with openssl's key to the same bytes.
        run([VPSC, "sign", db, "-k", self.p("o.key"), "-o", self.p("v.sig")])
        self.assertEqual(slurp(self.p("v.sig")), slurp(self.p("o.sig")))


if __name__ == "__main__":
    unittest.main()
