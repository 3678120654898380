#!/usr/bin/env bash
# The wire seen by a Python peer: the exact bytes of a text, the server's
# answers to lying lengths, missing NULs, half texts, early closes and
# silence, a lying length that costs no memory, and a listening socket on
# 127.0.0.1 only (ss).
source "$(dirname "$0")/prelude.bash" "$1"
need_python
need ss
need timeout

# vlplat send against a Python listener: the bytes on the wire.
"$PY" - "$vlplat" <<'PYEOF' || fail "send wire bytes"
import socket, subprocess, sys
vlplat = sys.argv[1]
ok = True
for text, want in (("hello", "0600000068656c6c6f00"), ("", ""), ("x" * 70, "47000000" + "78" * 70 + "00")):
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    srv.settimeout(10)
    port = srv.getsockname()[1]
    p = subprocess.Popen([vlplat, "send", str(port), text])
    conn, _ = srv.accept()
    conn.settimeout(10)
    got = b""
    while True:
        b = conn.recv(4096)
        if not b:
            break
        got += b
    rc = p.wait(timeout=10)
    if rc != 0 or got.hex() != want:
        print("FAIL send %r: exit %d, bytes %s, want %s" % (text[:10], rc, got.hex(), want))
        ok = False
    conn.close()
    srv.close()
sys.exit(0 if ok else 1)
PYEOF

serve_start --echo --timeout 1000
ss -Hltn "sport = :$srv_port" >"$work/ss" || fail "ss failed"
[ "$(awk '{print $4}' "$work/ss")" = "127.0.0.1:$srv_port" ] ||
  fail "listening sockets of port $srv_port: $(cat "$work/ss")"

"$PY" - "$srv_port" "$srv_pid" <<'PYEOF' || fail "server answers"
import errno, socket, struct, sys, time
port, pid = int(sys.argv[1]), int(sys.argv[2])
ok = True
def bad(msg):
    global ok
    ok = False
    print("FAIL " + msg)
def rss():
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
def peer(data, close_write=True, read=True):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    try:
        s.sendall(data)
        if close_write:
            s.shutdown(socket.SHUT_WR)
    except (ConnectionResetError, BrokenPipeError, OSError) as e:
        # The server may refuse the text and reset the connection before
        # the peer has finished writing or half-closed it.
        if isinstance(e, OSError) and e.errno not in (errno.ECONNRESET, errno.EPIPE, errno.ENOTCONN):
            raise
        s.close()
        return b"<reset>"
    got = b""
    if read:
        try:
            while True:
                b = s.recv(4096)
                if not b:
                    break
                got += b
        except ConnectionResetError:
            got += b"<reset>"
    s.close()
    return got
# An honest text comes back byte for byte.
got = peer(bytes.fromhex("0600000068656c6c6f00"), close_write=False)
if got != bytes.fromhex("0600000068656c6c6f00"):
    bad("echo of hello: %s" % got.hex())
# A length of 0xFFFFFFFF against 64 bytes: answered 32, nothing allocated.
before = rss()
for _ in range(20):
    got = peer(b"\xff\xff\xff\xff" + b"A" * 1000)
    if got not in (b"", b"<reset>"):
        bad("a lying length got an answer: %r" % got[:20])
after = rss()
if after - before > 1024:
    bad("resident size grew from %d to %d KiB" % (before, after))
# A missing NUL, a length of 0, a half text, a half length, an early close.
for data in (struct.pack("<I", 5) + b"hello", struct.pack("<I", 0) + b"hello",
             struct.pack("<I", 6) + b"hel", b"\x06\x00", b""):
    got = peer(data)
    if got not in (b"", b"<reset>"):
        bad("%s got an answer: %r" % (data.hex(), got))
# Silence: the server ends the connection after its time-out.
s = socket.create_connection(("127.0.0.1", port), timeout=10)
t0 = time.time()
got = s.recv(10)
waited = time.time() - t0
s.close()
if got != b"" or not (0.5 < waited < 8):
    bad("silence: %r after %.2f s" % (got, waited))
sys.exit(0 if ok else 1)
PYEOF
for want in "0 hello" "22 " "201 " "203 "; do
  grep -qx "recv $want" "$srv_out" || fail "serve never printed 'recv $want': $(cat "$srv_out")"
done
[ "$(recv_count 32 '')" -eq 20 ] || fail "lying lengths: $(cat "$srv_out")"
[ "$(recv_count 22 '')" -eq 2 ] || fail "length 0 and missing NUL: $(cat "$srv_out")"
[ "$(recv_count 201 '')" -eq 3 ] || fail "half texts and early close: $(cat "$srv_out")"
# A request from vlplat send is still served.
"$vlplat" send "$srv_port" "from vlplat" || fail "send exited $?"
wait_recv 0 "from vlplat"
serve_stop
echo ok
