"""A stand-in for the mail server: starts vl_velto as its child in a working
directory of its own, writes protocol lines, reads the replies with a
time-out, and gives access to the log, the status file and the stored
copies.

Run as root, the child runs as the nobody user unless a test asks for
root (the program then switches users itself), and a test that needs the
mail server's own settings file gets "/etc/tollbrook.ini" in a private
mount namespace (an overlay over /etc that only the child sees).
"""

import atexit
import os
import pwd
import queue
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
from email.message import EmailMessage

VL_VELTO = os.environ.get("VL_VELTO", "")
STUB_FULL_DIR = os.environ.get("STUB_FULL_DIR", "")
STUB_NOVPS_DIR = os.environ.get("STUB_NOVPS_DIR", "")
BINARY_DIR = os.environ.get("VELTO_BINARY_DIR", "")
SOURCE_DIR = os.environ.get("VELTO_SOURCE_DIR", "")

IS_ROOT = os.geteuid() == 0
try:
    NOBODY = pwd.getpwnam("nobody")
except KeyError:
    NOBODY = None

USAGE = ('Usage "vl_velto -scan filename" or run and send commands on stdin '
         '"nn SCAN <msg file> <env file>"\n')
# Put together at run time, as the program itself does.
EICAR = ("X5O!P%@AP[4\\PZX54(P^)7CC)7}$" + "EICAR-STANDARD" +
         "-ANTIVIRUS-TEST-FILE!$H+H*")


_copies = {}


def world_readable(path):
    """Run as root, the program ends up running as nobody (started so, or
    switched by itself before it loads the engine), and the build tree may
    lie below a folder nobody cannot enter: such runs use copies of the
    program and the engine in a folder of their own."""
    if not IS_ROOT or not path:
        return path
    if path not in _copies:
        if not _copies:
            base = tempfile.mkdtemp(prefix="vl_velto_bin_")
            os.chmod(base, 0o755)
            _copies[""] = base
            atexit.register(shutil.rmtree, base, True)
        dest = os.path.join(_copies[""], str(len(_copies)))
        if os.path.isdir(path):
            os.mkdir(dest)
            for name in os.listdir(path):
                if name.endswith(".so") or ".so." in name:
                    shutil.copy2(os.path.join(path, name), dest)
        else:
            os.mkdir(dest)
            dest = os.path.join(dest, os.path.basename(path))
            shutil.copy2(path, dest)
        subprocess.run(["chmod", "-R", "a+rX", os.path.dirname(dest) if os.path.isfile(dest)
                        else dest], check=True)
        _copies[path] = dest
    return _copies[path]


_overlay = []


def can_overlay():
    """Whether a private overlay over /etc can be mounted here (root, unshare
    and a kernel that allows it); probed once."""
    if not _overlay:
        ok = IS_ROOT and shutil.which("unshare") is not None
        if ok:
            side = tempfile.mkdtemp(prefix="vl_velto_probe_")
            os.mkdir(os.path.join(side, "u"))
            os.mkdir(os.path.join(side, "w"))
            probe = subprocess.run(
                ["unshare", "-m", "sh", "-c",
                 "mount -t overlay overlay -o lowerdir=/etc,upperdir={s}/u,workdir={s}/w /etc"
                 " && touch /etc/vl_velto_probe".format(s=side)],
                capture_output=True)
            ok = probe.returncode == 0 and not os.path.exists("/etc/vl_velto_probe")
            shutil.rmtree(side, ignore_errors=True)
        _overlay.append(ok)
    return _overlay[0]


def make_message(path, body="Hello,\nthis is a test.\n", attachments=(),
                 stub=(), subject="test"):
    """Writes a real message made by Python's email package. attachments:
    (file name, bytes) pairs; stub: X-Stub directives for the stub engine."""
    msg = EmailMessage()
    msg["From"] = "Sender <sender@example.org>"
    msg["To"] = "rcpt@example.net"
    msg["Subject"] = subject
    for line in stub:
        msg["X-Stub"] = line
    msg.set_content(body, cte="7bit")
    for name, data in attachments:
        msg.add_attachment(data, maintype="application", subtype="octet-stream",
                           filename=name)
    with open(path, "wb") as f:
        f.write(bytes(msg))
    return path


def make_zip(workdir, zipname, members, level=0):
    """Makes a zip archive with the zip program; members: name -> bytes,
    stored in the order of their names; level: zip's compression level."""
    src = tempfile.mkdtemp(dir=workdir)
    for name, data in members.items():
        with open(os.path.join(src, name), "wb") as f:
            f.write(data)
    out = os.path.join(workdir, zipname)
    subprocess.run(["zip", "-q", "-%d" % level, out] + sorted(members), cwd=src, check=True)
    shutil.rmtree(src)
    with open(out, "rb") as f:
        return f.read()


_ipc = []


def ipc_namespace():
    """The command prefix that gives a child an IPC namespace of its own (the
    real engine keeps System V objects, and tests run side by side must not
    meet on their keys), or None where unshare may not do it; probed once."""
    if not _ipc:
        found = None
        if shutil.which("unshare"):
            for prefix in (["unshare", "--ipc"], ["unshare", "-r", "--ipc"]):
                if subprocess.run(prefix + ["true"], capture_output=True).returncode == 0:
                    found = prefix
                    break
        _ipc.append(found)
    return _ipc[0]


class MailServer:
    """ipc: run the child in an IPC namespace of its own; tmpfs: bytes of a
    private file system of that size mounted as the engine's temporary
    folder (needs root), so that a scan can run out of space there."""

    def __init__(self, ini=None, toll=None, engine="full", env=None, args=(),
                 user="auto", umask=None, velto_dir=True, engine_dir=None, ipc=False,
                 tmpfs=None):
        self.dir = tempfile.mkdtemp(prefix="vl_velto_")
        os.chmod(self.dir, 0o755)
        self.ini = ini
        self.toll = toll
        self.args = list(args)
        self.ipc = ipc
        self.tmpfs = tmpfs
        self.extra_env = dict(env or {})
        self.umask = umask
        self.proc = None
        self.lines = queue.Queue()
        self.err = b""
        if engine_dir is not None:
            self.engine_dir = engine_dir
        else:
            self.engine_dir = {"full": STUB_FULL_DIR, "novps": STUB_NOVPS_DIR,
                               "none": self.path("no-engine")}[engine]
        if engine == "none":
            os.mkdir(self.engine_dir)
        if user == "auto":
            user = "nobody" if IS_ROOT and NOBODY else None
        self.user = user
        if ini is not None:
            self.write("vl_velto.ini", ini)
        if velto_dir:
            os.mkdir(self.path("velto"))
        os.mkdir(self.path("data"))
        os.mkdir(self.path("tmp"))

    # ---- files of the working directory ------------------------------------
    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, text, mode=None):
        p = self.path(name)
        with open(p, "wb") as f:
            f.write(text.encode() if isinstance(text, str) else text)
        if mode is not None:
            os.chmod(p, mode)
        return p

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read().decode("latin-1")

    def exists(self, name):
        return os.path.lexists(self.path(name))

    def log(self):
        return self.read("vl_velto.log") if self.exists("vl_velto.log") else ""

    def status(self):
        return self.read("vl_velto.status")

    def stub_log(self):
        return self.read("stub.log") if self.exists("stub.log") else ""

    def message(self, name, **kw):
        return make_message(self.path(name), **kw)

    # ---- the child ------------------------------------------------------------
    def command_line(self, args):
        cmd = [world_readable(VL_VELTO)] + list(args)
        if self.user == "nobody":
            cmd = ["setpriv", "--reuid=%d" % NOBODY.pw_uid,
                   "--regid=%d" % NOBODY.pw_gid, "--clear-groups"] + cmd
        mounts = []
        if self.toll is not None:
            if not can_overlay():
                raise unittest.SkipTest("the mail server's settings file needs root, unshare and "
                                        "an overlay mount")
            side = tempfile.mkdtemp(prefix="vl_velto_etc_")
            self.side = side
            os.mkdir(os.path.join(side, "u"))
            os.mkdir(os.path.join(side, "w"))
            with open(os.path.join(side, "tollbrook.ini"), "w") as f:
                f.write(self.toll)
            mounts.append(('mount -t overlay overlay -o lowerdir=/etc,upperdir={s}/u,workdir={s}/w '
                           '/etc && cp {s}/tollbrook.ini /etc/tollbrook.ini').format(s=side))
        if self.tmpfs is not None:
            if not IS_ROOT or not shutil.which("unshare"):
                raise unittest.SkipTest("a private temporary file system needs root and unshare")
            owner = NOBODY if self.user == "nobody" else None
            mounts.append("mount -t tmpfs -o size=%d,mode=0700,uid=%d,gid=%d tmpfs '%s'" % (
                self.tmpfs, owner.pw_uid if owner else 0, owner.pw_gid if owner else 0,
                self.path("tmp")))
        ns = []
        if self.ipc:
            ns = ipc_namespace()
            if ns is None:
                raise unittest.SkipTest("unshare --ipc is not permitted here")
        if mounts:
            # Root here, so unshare needs no user namespace for the IPC one.
            script = " && ".join(mounts) + ' && exec "$@"'
            cmd = ["unshare", "-m"] + (["--ipc"] if self.ipc else []) + ["sh", "-c", script,
                                                                          "sh"] + cmd
        elif ns:
            cmd = ns + cmd
        return cmd

    def environment(self):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
               "LD_LIBRARY_PATH": world_readable(self.engine_dir),
               "VELTO4DIR": self.path("data"),
               "VELTO4TMPDIR": self.path("tmp"),
               "STUB_ENGINE_LOG": self.path("stub.log"),
               "TZ": os.environ.get("TZ", "UTC")}
        for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if k in os.environ:
                env[k] = os.environ[k]
        for k, v in self.extra_env.items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
        return env

    def _prepare(self):
        if self.user == "nobody":
            subprocess.run(["chown", "-R", "%d:%d" % (NOBODY.pw_uid, NOBODY.pw_gid), self.dir],
                           check=True)

    def _preexec(self):
        if self.umask is not None:
            os.umask(self.umask)

    def start(self, args=None):
        self._prepare()
        self.proc = subprocess.Popen(self.command_line(self.args if args is None else args),
                                     cwd=self.dir, env=self.environment(),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, preexec_fn=self._preexec)
        threading.Thread(target=self._reader, daemon=True).start()
        self.err_thread = threading.Thread(target=self._err_reader, daemon=True)
        self.err_thread.start()
        return self

    def _reader(self):
        for line in self.proc.stdout:
            self.lines.put(line.decode("latin-1"))
        self.lines.put(None)

    def _err_reader(self):
        self.err = self.proc.stderr.read()

    def send(self, line):
        self.proc.stdin.write(line.encode("latin-1") + b"\n")
        self.proc.stdin.flush()

    def reply(self, timeout=15):
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("no reply within %s seconds" % timeout)
        if line is None:
            raise AssertionError("the program ended: %r" % self.err)
        return line.rstrip("\n")

    def no_reply(self, timeout):
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            return True
        self.lines.put(line)
        return False

    def command(self, line, timeout=15):
        self.send(line)
        return self.reply(timeout)

    def quit(self, word="QUIT", timeout=15):
        """Ends the program; returns its exit status and whatever it still
        wrote."""
        if word is None:
            self.proc.stdin.close()
        else:
            self.send(word)
        rc = self.proc.wait(timeout)
        self.err_thread.join(5)
        rest = []
        while True:
            line = self.lines.get(timeout=5)
            if line is None:
                break
            rest.append(line)
        return rc, "".join(rest)

    def run(self, args, timeout=60, stdin=b""):
        """Runs a one-shot job; returns (exit status, standard output)."""
        self._prepare()
        p = subprocess.run(self.command_line(args), cwd=self.dir, env=self.environment(),
                           input=stdin, capture_output=True, timeout=timeout,
                           preexec_fn=self._preexec)
        self.err = p.stderr
        return p.returncode, p.stdout.decode("latin-1")

    def close(self):
        if self.proc:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
                try:
                    f.close()
                except OSError:
                    pass
        shutil.rmtree(self.dir, ignore_errors=True)
        if getattr(self, "side", None):
            shutil.rmtree(self.side, ignore_errors=True)


class Case(unittest.TestCase):
    """Base of the program's tests: one MailServer per call of server()."""

    def setUp(self):
        if not VL_VELTO or not os.path.exists(VL_VELTO):
            self.skipTest("VL_VELTO does not name the built program")
        self.servers = []

    def tearDown(self):
        for s in self.servers:
            s.close()

    def server(self, start=True, **kw):
        s = MailServer(**kw)
        self.servers.append(s)
        if start:
            s.start()
        return s

    def wait_for(self, predicate, timeout=10, what="condition"):
        end = time.time() + timeout
        while time.time() < end:
            if predicate():
                return
            time.sleep(0.05)
        self.fail("timed out waiting for " + what)
