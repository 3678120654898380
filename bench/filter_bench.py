#!/usr/bin/python3
"""Messages per second through one vl_velto against clamdscan and a private
clamd, on the same generated mails and the same signatures, in one run; and
the system calls the filter makes per member.

The corpus: messages of about 100 kB made by Python's email package, each
with a zip attachment (made by zip -9) holding a text report and random
bytes; every tenth archive also holds the test virus. vl_velto runs with the
real engine and the sample database in a scratch working directory of its
own (copy of the database, IPC namespace of its own). clamd runs on a unix
socket in a scratch folder with "DisableCache yes" and, as its only
database, "vpsc export-ndb" of the same database; clamdscan asks it about
every message. Both must flag the same messages.

Four columns, each timed for both programs on the same files:
- the engine's temporary folder (VELTO4TMPDIR, and clamd's
  TemporaryDirectory) on the disk that holds the corpus, or on a tmpfs
  (/dev/shm);
- before a first find (the clean messages, in a program that has found
  nothing yet) or after one (one infected message first, untimed, then the
  whole corpus): once vl_velto's handle has found a virus it tests every
  later object whole and against every record kind.

The system calls per member come from strace -f -c of vl_velto on one
message of the corpus, less a run on a plain one-part message, divided by
the difference of their members (MIME parts and the members of the zip
attachment): what the reading, the reply and the log of a message cost is
the same in both runs.

    /usr/bin/python3 bench/filter_bench.py [--build DIR] [--messages N]
"""

import argparse
import email
import io
import os
import random
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import zipfile
from email.message import EmailMessage

EICAR = ("X5O!P%@AP[4\\PZX54(P^)7CC)7}$" + "EICAR-STANDARD" +
         "-ANTIVIRUS-TEST-FILE!$H+H*")


def make_corpus(folder, count, rng):
    paths, infected = [], set()
    words = ["invoice", "quarterly", "figures", "shipment", "meeting", "agenda", "budget",
             "contract", "schedule", "delivery", "attached", "regards", "please", "review"]
    for i in range(count):
        src = tempfile.mkdtemp(dir=folder)
        text = "\n".join(" ".join(rng.choice(words) for _ in range(12)) for _ in range(2500))
        with open(os.path.join(src, "report.txt"), "w") as f:
            f.write(text)
        with open(os.path.join(src, "data.bin"), "wb") as f:
            f.write(rng.randbytes(45000))
        names = ["report.txt", "data.bin"]
        if i % 10 == 9:
            with open(os.path.join(src, "tool.com"), "w") as f:
                f.write(EICAR)
            names.append("tool.com")
        zpath = os.path.join(src, "a.zip")
        subprocess.run(["zip", "-q", "-9", zpath] + names, cwd=src, check=True)
        with open(zpath, "rb") as f:
            zdata = f.read()
        shutil.rmtree(src)
        msg = EmailMessage()
        msg["From"] = "Sender %d <sender%d@example.org>" % (i, i)
        msg["To"] = "rcpt@example.net"
        msg["Subject"] = "figures %d" % i
        msg.set_content("Hello,\nthe figures are attached.\n" + text[:2000] + "\n")
        msg.add_attachment(zdata, maintype="application", subtype="zip",
                           filename="figures%d.zip" % i)
        path = os.path.join(folder, "m%04d.eml" % i)
        with open(path, "wb") as f:
            f.write(bytes(msg))
        paths.append(path)
        if names[-1] == "tool.com":
            infected.add(path)
    return paths, infected


def members_of(path):
    """The MIME parts of a message and the members of its zip attachments."""
    with open(path, "rb") as f:
        msg = email.message_from_binary_file(f)
    count = 0
    for part in msg.walk():
        if part.is_multipart():
            continue
        count += 1
        if part.get_content_type() == "application/zip":
            with zipfile.ZipFile(io.BytesIO(part.get_payload(decode=True))) as z:
                count += len(z.infolist())
    return count


def ipc_prefix():
    for prefix in (["unshare", "--ipc"], ["unshare", "-r", "--ipc"]):
        if subprocess.run(prefix + ["true"], capture_output=True).returncode == 0:
            return prefix
    return []


class Velto:
    """One vl_velto serving the line protocol in a working directory of its own."""

    def __init__(self, build, db, scratch, tmpdir, argv_prefix=()):
        self.work = tempfile.mkdtemp(dir=scratch, prefix="velto_")
        for d in ("data", "velto"):
            os.makedirs(os.path.join(self.work, d))
        shutil.copy(db, os.path.join(self.work, "data", "400.vps"))
        self.env = dict(os.environ, VELTO4DIR=os.path.join(self.work, "data"), VELTO4TMPDIR=tmpdir,
                        LD_LIBRARY_PATH=os.path.join(build, "lib"))
        self.env_file = os.path.join(self.work, "env")
        with open(self.env_file, "w") as f:
            f.write("MAIL FROM:<sender@example.org>\n")
        self.argv = list(argv_prefix) + ipc_prefix() + [os.path.join(build, "bin", "vl_velto")]
        self.p = None
        self.n = 0

    def start(self):
        self.p = subprocess.Popen(self.argv, cwd=self.work, env=self.env, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                  bufsize=1)

    def scan(self, path):
        self.n += 1
        tag = str(self.n)
        self.p.stdin.write("%s SCAN %s %s\n" % (tag, path, self.env_file))
        # Run as root without the mail server's settings, the program says
        # so on standard output before its first reply.
        while True:
            line = self.p.stdout.readline()
            if not line:
                raise SystemExit("vl_velto ended early")
            if line.startswith(tag + " "):
                return "REJECT - Virus detected" in line

    def stop(self):
        self.p.stdin.write("QUIT\n")
        self.p.stdin.close()
        self.p.wait()


class Clamd:
    """A private clamd on a unix socket, and clamdscan asking it."""

    def __init__(self, ndb, scratch, tmpdir):
        self.dir = tempfile.mkdtemp(dir=scratch, prefix="clamd_")
        os.mkdir(os.path.join(self.dir, "db"))
        shutil.copy(ndb, os.path.join(self.dir, "db", "velto.ndb"))
        self.sock = os.path.join(self.dir, "clamd.sock")
        self.conf = os.path.join(self.dir, "clamd.conf")
        with open(self.conf, "w") as f:
            f.write("LocalSocket %s\nDatabaseDirectory %s\nTemporaryDirectory %s\nDisableCache yes\n"
                    "Foreground yes\nLogFile %s\nPidFile %s\n"
                    % (self.sock, os.path.join(self.dir, "db"), tmpdir,
                       os.path.join(self.dir, "clamd.log"), os.path.join(self.dir, "clamd.pid")))
        self.p = subprocess.Popen(["clamd", "-c", self.conf], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        end = time.time() + 120
        while time.time() < end:
            if self.p.poll() is not None:
                raise SystemExit("clamd ended at start; see " + self.conf)
            try:
                with socket.socket(socket.AF_UNIX) as s:
                    s.connect(self.sock)
                    s.sendall(b"zPING\0")
                    if s.recv(16).startswith(b"PONG"):
                        return
            except OSError:
                time.sleep(0.05)
        raise SystemExit("clamd did not answer")

    def scan(self, paths):
        out = subprocess.run(["clamdscan", "--config-file", self.conf, "--no-summary", "--stdout"]
                             + paths, capture_output=True, text=True).stdout
        return {line.split(": ")[0] for line in out.splitlines() if line.endswith(" FOUND")}

    def stop(self):
        self.p.terminate()
        self.p.wait()


def column(build, db, ndb, scratch, tmpdir, paths, clean, first_infected, after):
    """Seconds and flagged messages for vl_velto and for clamdscan."""
    timed = paths if after else clean
    v = Velto(build, db, scratch, tmpdir)
    v.start()
    # Start-up (the library and the database) is timed apart: a first clean
    # message, or the first infected one after a find.
    v.scan(first_infected if after else clean[0])
    started = time.perf_counter()
    v_flag = {p for p in timed if v.scan(p)}
    v_time = time.perf_counter() - started
    v.stop()
    c = Clamd(ndb, scratch, tmpdir)
    try:
        c.scan([first_infected if after else clean[0]])
        started = time.perf_counter()
        c_flag = c.scan(timed)
        c_time = time.perf_counter() - started
    finally:
        c.stop()
    return len(timed), v_time, v_flag, c_time, c_flag


def syscalls(build, db, scratch, tmpdir, messages):
    """strace -f -c totals of vl_velto on each of messages alone."""
    totals = []
    for paths in ([m] for m in messages):
        v = Velto(build, db, scratch, tmpdir)
        out = os.path.join(v.work, "strace.txt")
        v.argv = ["strace", "-f", "-c", "-o", out] + v.argv
        v.start()
        for p in paths:
            v.scan(p)
        v.stop()
        with open(out) as f:
            total = [line for line in f if line.rstrip().endswith(" total")]
        # "% time, seconds, usecs/call, calls, errors, total"
        totals.append(int(total[-1].split()[3]) if total else 0)
    return totals


def main():
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(top, "build"))
    ap.add_argument("--messages", type=int, default=2000)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    db = os.path.join(build, "share", "velto4", "400.vps")
    for need in (os.path.join(build, "bin", "vl_velto"), os.path.join(build, "bin", "vpsc"),
                 os.path.join(build, "lib", "libveltoengine.so"), db):
        if not os.path.exists(need):
            raise SystemExit("not built: " + need)
    for tool in ("clamd", "clamdscan", "zip"):
        if not shutil.which(tool):
            raise SystemExit(tool + " is not installed")
    if not os.path.isdir("/dev/shm"):
        raise SystemExit("no tmpfs at /dev/shm")
    scratch = tempfile.mkdtemp(prefix="filter_bench_")
    shm = tempfile.mkdtemp(dir="/dev/shm", prefix="filter_bench_")
    try:
        corpus = os.path.join(scratch, "corpus")
        os.mkdir(corpus)
        paths, infected = make_corpus(corpus, args.messages, random.Random(4101))
        clean = [p for p in paths if p not in infected]
        first_infected = sorted(infected)[0]
        ndb = os.path.join(scratch, "velto.ndb")
        subprocess.run([os.path.join(build, "bin", "vpsc"), "export-ndb", db, "-o", ndb], check=True,
                       stdout=subprocess.DEVNULL)
        sizes = [os.path.getsize(p) for p in paths]
        print("corpus: %d messages, %d to %d bytes (mean %d), %d with the test virus in the zip"
              % (len(paths), min(sizes), max(sizes), sum(sizes) // len(sizes), len(infected)))
        folders = {"disk": tempfile.mkdtemp(dir=scratch, prefix="tmp_"),
                   "tmpfs": tempfile.mkdtemp(dir=shm, prefix="tmp_")}
        ok = True
        print("%-22s %10s %12s %12s %7s" % ("column", "messages", "vl_velto/s", "clamdscan/s", "ratio"))
        for where, folder in folders.items():
            for after in (False, True):
                n, v_time, v_flag, c_time, c_flag = column(build, db, ndb, scratch, folder, paths, clean,
                                                           first_infected, after)
                want = infected if after else set()
                agree = v_flag == want and c_flag == want
                ok = ok and agree
                name = "%s, %s" % (where, "after a find" if after else "before a find")
                print("%-22s %10d %12.1f %12.1f %7.2f%s" % (name, n, n / v_time, n / c_time, c_time / v_time,
                                                            "" if agree else "  DETECTIONS DIFFER"))
        if shutil.which("strace"):
            plain = os.path.join(scratch, "plain.eml")
            msg = EmailMessage()
            msg["From"] = "Sender <sender@example.org>"
            msg["To"] = "rcpt@example.net"
            msg["Subject"] = "plain"
            msg.set_content("Hello,\nno attachment today.\n")
            with open(plain, "wb") as f:
                f.write(bytes(msg))
            members = members_of(clean[0]) - members_of(plain)
            for where, folder in folders.items():
                one, base = syscalls(build, db, scratch, folder, [clean[0], plain])
                print("system calls, temporary folder on %s: %d for a message of %d members more than a plain"
                      " one (%d): %.1f per member" % (where, one, members, base, (one - base) / members))
        else:
            print("system calls: strace is not installed")
        return 0 if ok else 1
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
        shutil.rmtree(shm, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
