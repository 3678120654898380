#!/usr/bin/python3
"""Messages per second through vl_velto's line protocol, against clamscan on
the same corpus with an equivalent signature file, in the same run.

The corpus: messages of about 100 kB made by Python's email package, each
with a zip attachment (made by zip -9) holding a text report and random
bytes; every tenth archive also holds the test virus. vl_velto runs with
the real engine and the sample database in a scratch working directory of
its own (copy of the database, fresh temporary folder, IPC namespace of its
own); clamscan runs offline with -d on "vpsc export-ndb" of the same
database. Both must flag the same messages.

    /usr/bin/python3 bench/filter_bench.py [--build DIR] [--messages N]
"""

import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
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


def ipc_prefix():
    for prefix in (["unshare", "--ipc"], ["unshare", "-r", "--ipc"]):
        if subprocess.run(prefix + ["true"], capture_output=True).returncode == 0:
            return prefix
    return []


def run_velto(build, db, paths, scratch):
    work = os.path.join(scratch, "work")
    for d in ("data", "tmp", "velto"):
        os.makedirs(os.path.join(work, d))
    shutil.copy(db, os.path.join(work, "data", "400.vps"))
    env = dict(os.environ, VELTO4DIR=os.path.join(work, "data"),
               VELTO4TMPDIR=os.path.join(work, "tmp"),
               LD_LIBRARY_PATH=os.path.join(build, "lib"))
    env_file = os.path.join(work, "env")
    with open(env_file, "w") as f:
        f.write("MAIL FROM:<sender@example.org>\n")
    started = time.perf_counter()
    p = subprocess.Popen(ipc_prefix() + [os.path.join(build, "bin", "vl_velto")], cwd=work,
                         env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                         bufsize=1)

    def reply(tag):
        # Run as root without the mail server's settings, the program says
        # so on standard output before its first reply.
        while True:
            line = p.stdout.readline()
            if not line:
                raise SystemExit("vl_velto ended early")
            if line.startswith(tag + " "):
                return line.rstrip("\n")

    # The first message is scanned before the clock starts: start-up (the
    # library and the database) is timed apart.
    p.stdin.write("0 SCAN %s %s\n" % (paths[0], env_file))
    reply("0")
    ready = time.perf_counter()
    flagged = set()
    for i, path in enumerate(paths, 1):
        p.stdin.write("%d SCAN %s %s\n" % (i, path, env_file))
        answer = reply(str(i))
        if "REJECT - Virus detected" in answer:
            flagged.add(path)
    done = time.perf_counter()
    p.stdin.write("QUIT\n")
    p.stdin.close()
    p.wait()
    return ready - started, done - ready, flagged


def run_clamscan(build, db, paths, scratch):
    ndb = os.path.join(scratch, "velto.ndb")
    subprocess.run([os.path.join(build, "bin", "vpsc"), "export-ndb", db, "-o", ndb], check=True)
    base = ["clamscan", "--no-summary", "--stdout", "-d", ndb]
    started = time.perf_counter()
    subprocess.run(base + [paths[0]], capture_output=True)
    startup = time.perf_counter() - started
    started = time.perf_counter()
    out = subprocess.run(base + paths, capture_output=True, text=True).stdout
    total = time.perf_counter() - started
    flagged = {line.split(": ")[0] for line in out.splitlines() if line.endswith(" FOUND")}
    return startup, total, flagged


def main():
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(top, "build"))
    ap.add_argument("--messages", type=int, default=200)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    db = os.path.join(build, "share", "velto4", "400.vps")
    for need in (os.path.join(build, "bin", "vl_velto"), os.path.join(build, "lib",
                 "libveltoengine.so"), db):
        if not os.path.exists(need):
            raise SystemExit("not built: " + need)
    if not shutil.which("clamscan"):
        raise SystemExit("clamscan is not installed")
    scratch = tempfile.mkdtemp(prefix="filter_bench_")
    try:
        corpus = os.path.join(scratch, "corpus")
        os.mkdir(corpus)
        paths, infected = make_corpus(corpus, args.messages, random.Random(4101))
        sizes = [os.path.getsize(p) for p in paths]
        print("corpus: %d messages, %d to %d bytes (mean %d), %d with the test virus in the zip"
              % (len(paths), min(sizes), max(sizes), sum(sizes) // len(sizes), len(infected)))
        v_start, v_time, v_flag = run_velto(build, db, paths, scratch)
        c_start, c_time, c_flag = run_clamscan(build, db, paths, scratch)
        n = len(paths)
        print("vl_velto : start-up %.3f s; %d messages through the line protocol in %.3f s = "
              "%.1f messages/s" % (v_start, n, v_time, n / v_time))
        print("clamscan : start-up and one message %.3f s; %d messages in one run %.3f s = "
              "%.1f messages/s (%.1f/s without its start-up)"
              % (c_start, n, c_time, n / c_time, n / max(c_time - c_start, 1e-9)))
        print("ratio vl_velto/clamscan messages per second: %.2f (%.2f against clamscan "
              "without its start-up)" % (c_time / v_time, max(c_time - c_start, 1e-9) / v_time))
        agree = v_flag == infected and c_flag == infected
        print("detections: vl_velto %d, clamscan %d, expected %d: %s"
              % (len(v_flag), len(c_flag), len(infected), "agree" if agree else "DIFFER"))
        return 0 if agree else 1
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
