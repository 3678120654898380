#!/usr/bin/env bash
# System calls of the request service seen through strace: close-on-exec
# sockets, MSG_NOSIGNAL on every send, and a listening socket that the stop
# only shuts down and the server thread closes exactly once.
source "$(dirname "$0")/prelude.bash" "$1"
need strace
need_python
strace -o /dev/null true 2>/dev/null || { echo "SKIP: strace cannot trace here"; exit 77; }

# i386 sends show as send, others as sendto.
calls=socket,bind,listen,accept4,close,shutdown,send,sendto,dup3,openat
srv_out=$work/serve.out
mkfifo "$work/ctl"
strace -f -qq -e trace=$calls -o "$work/serve.log" "$vlplat" serve --echo <"$work/ctl" >"$srv_out" 2>"$work/serve.err" &
srv_pid=$!
pids+=("$srv_pid")
exec {srv_fd}>"$work/ctl"
wait_line "$srv_out"
srv_port=$(head -n1 "$srv_out")
strace -f -qq -e trace=$calls -o "$work/send.log" "$vlplat" send "$srv_port" hello || fail "send exited $?"
wait_recv 0 hello
# A peer that reads its answer, and one that lies about the length.
"$PY" - "$srv_port" <<'PYEOF' || fail "peers"
import socket, struct, sys
port = int(sys.argv[1])
s = socket.create_connection(("127.0.0.1", port), timeout=10)
s.sendall(struct.pack("<I", 4) + b"abc\0")
got = b""
while len(got) < 8:
    b = s.recv(64)
    if not b:
        break
    got += b
s.close()
if got != struct.pack("<I", 4) + b"abc\0":
    print("FAIL echo: %r" % got)
    sys.exit(1)
s = socket.create_connection(("127.0.0.1", port), timeout=10)
s.sendall(struct.pack("<I", 0xFFFFFFFF) + b"x" * 100)
s.settimeout(10)
try:
    s.recv(1)
except ConnectionResetError:
    pass
s.close()
PYEOF
wait_recv 0 abc
wait_recv 32 ""
serve_stop

# (strace -f splits a call that another thread interrupts into an
# "<unfinished ...>" and a "<... resumed>" line; the patterns take both.)
"$PY" - "$work/serve.log" "$work/send.log" <<'PYEOF' || fail "system calls"
import re, sys
ok = True
def bad(msg):
    global ok
    ok = False
    print("FAIL " + msg)
def calls(path):
    out = []
    for l in open(path):
        m = re.match(r'^(\d+)\s+(.*)$', l)
        out.append(m.group(2) if m else l)
    return out
serve, send = calls(sys.argv[1]), calls(sys.argv[2])
for name, log in (("serve", serve), ("send", send)):
    for l in log:
        if l.startswith("socket(") and "SOCK_CLOEXEC" not in l:
            bad("%s: socket without SOCK_CLOEXEC: %s" % (name, l.strip()))
        if re.match(r'sendt?o?\(', l) and "MSG_NOSIGNAL" not in l:
            bad("%s: send without MSG_NOSIGNAL: %s" % (name, l.strip()))
    if not any(re.match(r'sendt?o?\(', l) for l in log):
        bad("%s: no send seen" % name)
# The listening socket: the descriptor of the listen call.
listen = [re.match(r'listen\((\d+), 128\)', l) for l in serve]
listen = [m.group(1) for m in listen if m]
if not listen:
    bad("no listen(fd, 128)")
else:
    fd = listen[0]
    after = serve[[i for i, l in enumerate(serve) if l.startswith("listen(%s," % fd)][0]:]
    # Until the number is handed out again (an open, socket or dup that
    # answers it), exactly one close.
    again = [i for i, l in enumerate(after)
             if re.match(r'((openat|socket|accept4|dup3)\(|<\.\.\. (openat|socket|accept4|dup3) resumed)', l)
             and re.search(r'= %s$' % fd, l.strip())]
    life = after[:again[0]] if again else after
    closes = [i for i, l in enumerate(life) if re.match(r'close\(%s(\)| <unfinished)' % fd, l)]
    shuts = [i for i, l in enumerate(life) if re.match(r'shutdown\(%s, SHUT_RDWR' % fd, l)]
    if len(closes) != 1:
        bad("the listening socket %s was closed %d times" % (fd, len(closes)))
    if not shuts or (closes and shuts[0] > closes[0]):
        bad("the listening socket was not shut down before its close")
sys.exit(0 if ok else 1)
PYEOF
echo ok
