#!/usr/bin/env python3
"""Drives `libprobe readline` (or `libprobe getch`) on a pseudo-terminal and reports what the
terminal and the process look like at each step.

usage: pty_readline.py PROBE SCENARIO

The probe runs in its own foreground process group below a session leader
that holds the terminal, so a stop signal really stops it. Each line of the
report is one observation; the calling test compares the whole report.
"""
import os
import pty
import re
import select
import signal
import sys
import termios
import time

PROBE, SCENARIO = sys.argv[1], sys.argv[2]
ARGS = {"hide": ["readline", "hide"], "size4": ["readline", "show", "4"],
        "getch": ["getch", "echo"], "getch_quiet": ["getch"]}.get(SCENARIO, ["readline", "show"])
NO_ISIG = SCENARIO == "byte3"


def session_leader():
    g = os.fork()
    if g == 0:
        os.setpgid(0, 0)
        signal.signal(signal.SIGTTOU, signal.SIG_IGN)
        os.tcsetpgrp(0, os.getpgrp())
        signal.signal(signal.SIGTTOU, signal.SIG_DFL)
        if NO_ISIG:
            a = termios.tcgetattr(0)
            a[3] &= ~termios.ISIG
            termios.tcsetattr(0, termios.TCSANOW, a)
        os.execv(PROBE, [PROBE] + ARGS)
    _, st = os.waitpid(g, 0)
    if os.WIFSIGNALED(st):
        os.write(1, b"\nexit signal %d\n" % os.WTERMSIG(st))
    else:
        os.write(1, b"\nexit status %d\n" % os.WEXITSTATUS(st))
    time.sleep(30)  # keep the terminal open until the driver has looked
    os._exit(0)


leader, fd = pty.fork()
if leader == 0:
    session_leader()

out = b""


def expect(marker, timeout=10.0):
    """Reads the terminal until marker appears; False on time-out."""
    global out
    end = time.time() + timeout
    while marker not in out:
        left = end - time.time()
        if left <= 0:
            return False
        r, _, _ = select.select([fd], [], [], left)
        if r:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                return False
            if not chunk:
                return False
            out += chunk
    return True


def modes():
    lflag = termios.tcgetattr(fd)[3]
    return "echo=%d icanon=%d" % (bool(lflag & termios.ECHO), bool(lflag & termios.ICANON))


def wait_for(pred, timeout=10.0):
    end = time.time() + timeout
    while time.time() < end:
        if pred():
            return True
        time.sleep(0.01)
    return False


def raw():
    return not (termios.tcgetattr(fd)[3] & termios.ICANON)


def state(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return "gone"


report = []
if not expect(b"ready "):
    report.append("no ready line")
else:
    expect(b"\n")
    pid = int(out.split(b"ready ", 1)[1].split()[0])
    report.append("raw %d" % wait_for(raw))
    report.append("waiting " + modes())
    typed = {
        "plain": b"hello\r",
        "edit": b"ab\x7fc\x08d\r",
        "hide": b"secret\r",
        "extkey": b"a\xe0Kb\r",
        "size4": b"abcdef\r",
        "byte3": b"ab\x03",
        "intr": b"ab\x03",
        "getch": b"x",
        "getch_quiet": b"\xe9",
    }
    if SCENARIO in typed:
        os.write(fd, typed[SCENARIO])
    elif SCENARIO in ("term", "hup"):
        os.kill(pid, signal.SIGTERM if SCENARIO == "term" else signal.SIGHUP)
    elif SCENARIO == "tstp":
        os.write(fd, b"o")
        time.sleep(0.2)
        os.kill(pid, signal.SIGTSTP)
        report.append("stopped %d" % wait_for(lambda: state(pid) == "T"))
        report.append("while stopped " + modes())
        os.kill(pid, signal.SIGCONT)
        report.append("running again %d" % wait_for(lambda: state(pid) != "T"))
        report.append("raw again %d" % wait_for(raw))
        os.write(fd, b"k\r")
    if not expect(b"exit ") or not wait_for(lambda: expect(b"\n", 0.1) and b"\n" in out.split(b"exit ")[-1]):
        report.append("no exit line")
    report.append("after " + modes())
    text = out.decode("latin-1")
    answer = re.search(r"line=\[.*?\] rc=-?\d+|key=-?\d+", text)
    report.append(answer.group(0) if answer else "no line")
    report.append(text[text.rindex("exit "):].strip())
    echoed = text.split("\n", 1)[1].split("exit ")[0]
    for marker in ("line=", "key="):
        echoed = echoed.split(marker)[0]
    report.append("echo " + repr(echoed.strip("\r\n")))
os.kill(leader, signal.SIGKILL)
os.waitpid(leader, 0)
print("\n".join(report))
