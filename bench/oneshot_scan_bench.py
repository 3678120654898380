#!/usr/bin/python3
"""Wall time of a one-shot scan: "vl_velto -scan FILE" of a 5-byte file
against "cat FILE", both run as separate processes.

vl_velto runs with the real engine and the sample database in a scratch
working directory of its own (copy of the database, fresh temporary folder,
IPC namespace of its own where unshare allows one), so the time covers
loading the library and the database, the scan, and the unload at exit.

    /usr/bin/python3 bench/oneshot_scan_bench.py [--build DIR] [--runs N]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time


def ipc_prefix():
    for prefix in (["unshare", "--ipc"], ["unshare", "-r", "--ipc"]):
        if subprocess.run(prefix + ["true"], capture_output=True).returncode == 0:
            return prefix
    return []


def timed(argv, **kwargs):
    started = time.perf_counter()
    p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)
    return time.perf_counter() - started, p


def main():
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(top, "build"))
    ap.add_argument("--runs", type=int, default=1)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    velto = os.path.join(build, "bin", "vl_velto")
    db = os.path.join(build, "share", "velto4", "400.vps")
    for need in (velto, os.path.join(build, "lib", "libveltoengine.so"), db):
        if not os.path.exists(need):
            raise SystemExit("not built: " + need)
    scratch = tempfile.mkdtemp(prefix="oneshot_scan_bench_")
    try:
        work = os.path.join(scratch, "work")
        for d in ("data", "tmp", "velto"):
            os.makedirs(os.path.join(work, d))
        os.chmod(os.path.join(work, "tmp"), 0o700)
        shutil.copy(db, os.path.join(work, "data", "400.vps"))
        sample = os.path.join(work, "five.txt")
        with open(sample, "wb") as f:
            f.write(b"hello")
        env = dict(os.environ, VELTO4DIR=os.path.join(work, "data"),
                   VELTO4TMPDIR=os.path.join(work, "tmp"),
                   LD_LIBRARY_PATH=os.path.join(build, "lib"))
        prefix = ipc_prefix()
        scans, cats = [], []
        for _ in range(args.runs):
            took, p = timed(prefix + [velto, "-scan", sample], cwd=work, env=env)
            if p.returncode != 0 or "Message is clean" not in p.stdout:
                raise SystemExit("vl_velto -scan failed (%d): %s%s" % (p.returncode, p.stdout, p.stderr))
            scans.append(took)
            took, p = timed(["cat", sample])
            if p.returncode != 0:
                raise SystemExit("cat failed")
            cats.append(took)
        for i, (s, c) in enumerate(zip(scans, cats), 1):
            print("run %d: vl_velto -scan %.1f ms, cat %.1f ms" % (i, s * 1000, c * 1000))
        if args.runs > 1:
            print("median: vl_velto -scan %.1f ms, cat %.1f ms"
                  % (sorted(scans)[len(scans) // 2] * 1000, sorted(cats)[len(cats) // 2] * 1000))
        return 0
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
