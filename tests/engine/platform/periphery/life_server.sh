#!/usr/bin/env bash
# dlopen of the test library with a request server running: the unload
# stops the server with its open connections (silent ones, a half text) and
# returns, and every peer sees its connection end.
source "$(dirname "$0")/prelude.bash" "$1"
need_python
need timeout
lib=$bin/libvelto_platform_test.so
[ -f "$lib" ] || fail "$lib not built"
timeout 20 "$bin/vlload" "$lib" --start-server --hold 2 >"$work/out" &
loader=$!
pids+=("$loader")
wait_line "$work/out"
port=$(sed -n 's/^port=//p' "$work/out")
[ -n "$port" ] || fail "no port: $(cat "$work/out")"
"$PY" - "$port" <<'PYEOF' || fail "peers of the unloaded server"
import socket, struct, sys, time
port = int(sys.argv[1])
s = socket.create_connection(("127.0.0.1", port), timeout=10)
s.sendall(struct.pack("<I", 6) + b"hello\0")
if s.recv(64) != struct.pack("<I", 6) + b"hello\0":
    print("FAIL no echo before the unload")
    sys.exit(1)
s.close()
peers = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(5)]
half = socket.create_connection(("127.0.0.1", port), timeout=10)
half.sendall(struct.pack("<I", 6) + b"hel")
peers.append(half)
t0 = time.time()
for p in peers:
    p.settimeout(15)
    try:
        got = p.recv(1)
    except ConnectionResetError:
        got = b""
    if got != b"":
        print("FAIL a peer got %r" % got)
        sys.exit(1)
if time.time() - t0 > 10:
    print("FAIL the connections ended only after %.1f s" % (time.time() - t0))
    sys.exit(1)
PYEOF
rc=0; wait "$loader" || rc=$?
[ "$rc" = 0 ] || fail "vlload exited $rc (124 = the unload hung)"
"$PY" -c "
import socket, sys
try:
    socket.create_connection(('127.0.0.1', $port), timeout=5)
except OSError:
    sys.exit(0)
sys.exit(1)" || fail "something still listens on port $port"
echo ok
