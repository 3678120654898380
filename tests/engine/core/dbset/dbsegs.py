#!/usr/bin/env python3
"""Reads the shared database of a "400.vps" from outside the engine, with
python3-sysv-ipc and keys computed like ftok(3).

  dbsegs.py FILE            the number of segments of "sapmindftuvrel" that
                            exist, then one line per segment: letter, mode,
                            attach count, owner uid, creator uid, size
  dbsegs.py FILE --loaded   the identity record of "l": size mtime_sec
                            mtime_nsec header_crc version_word label
  dbsegs.py FILE --identity the identity the file itself has now (same form)
  dbsegs.py FILE --hold-p SECONDS
                            takes the build lock "P" as the engine does
                            (wait for 0, +1 with undo), prints "held",
                            keeps it SECONDS, gives it back, prints "free"
"""
import os
import struct
import sys
import time
import zlib

import sysv_ipc

LETTERS = "sapmindftuvrel"
MAGIC = 0x4C535056
HEADER = 652


def key(path, letter):
    st = os.stat(path)
    k = (ord(letter) << 24) | ((st.st_dev & 0xFF) << 16) | (st.st_ino & 0xFFFF)
    return k - (1 << 32) if k >= 1 << 31 else k


def segments(path):
    out = []
    for letter in LETTERS:
        try:
            m = sysv_ipc.SharedMemory(key(path, letter))
        except sysv_ipc.ExistentialError:
            continue
        out.append((letter, m.mode & 0o777, m.number_attached, m.uid, m.cuid, m.size))
        m.detach()
    return out


def loaded(path):
    m = sysv_ipc.SharedMemory(key(path, "l"))
    raw = m.read(4 + 52)
    m.detach()
    size_word, magic, fmt, size, sec, nsec, crc, info, version = struct.unpack_from("<IIIQqIIII", raw, 0)
    label = raw[4 + 40:4 + 52].split(b"\0")[0].decode("latin-1")
    if magic != MAGIC or fmt != 1:
        raise SystemExit("no identity in l")
    return size, sec, nsec, crc, version, label


def identity(path):
    st = os.stat(path)
    with open(path, "rb") as f:
        header = f.read(HEADER)
    version = struct.unpack_from("<I", header, 256)[0]
    label = header[241:252].split(b"\0")[0].decode("latin-1")
    return (st.st_size, st.st_mtime_ns // 10**9, st.st_mtime_ns % 10**9, zlib.crc32(header) & 0xFFFFFFFF,
            version, label)


def show(rec):
    size, sec, nsec, crc, version, label = rec
    print("%d %d %d %08X %08X %s" % (size, sec, nsec, crc, version, label))


def hold_p(path, seconds):
    sem = sysv_ipc.Semaphore(key(path, "P"), sysv_ipc.IPC_CREAT, 0o644, 0)
    sem.undo = True
    # Both steps at once, as the engine's owner takes it: wait for 0, then +1.
    while True:
        sem.Z()
        try:
            sem.release()  # +1 with undo
            break
        except sysv_ipc.BusyError:
            continue
    print("held", flush=True)
    time.sleep(seconds)
    sem.acquire()  # -1
    print("free", flush=True)


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    path = argv[1]
    if len(argv) == 2:
        segs = segments(path)
        print(len(segs))
        for s in segs:
            print("%s %o %d %d %d %d" % s)
    elif argv[2] == "--loaded":
        show(loaded(path))
    elif argv[2] == "--identity":
        show(identity(path))
    elif argv[2] == "--hold-p" and len(argv) == 4:
        hold_p(path, float(argv[3]))
    else:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
