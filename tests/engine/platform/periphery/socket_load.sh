#!/usr/bin/env bash
# Silent peers against the server's cap and time-out, counted in
# /proc/PID/task and /proc/PID/fd; a stop with open connections that
# returns with the old thread and descriptor counts and no handler running.
source "$(dirname "$0")/prelude.bash" "$1"
need_python

serve_start --max 16 --timeout 3000
"$PY" - "$srv_port" "$srv_pid" "$vlplat" <<'PYEOF' || fail "200 silent connections"
import os, socket, subprocess, sys, time
port, pid, vlplat = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
def tasks():
    return len(os.listdir("/proc/%d/task" % pid))
def fds():
    return len(os.listdir("/proc/%d/fd" % pid))
base_tasks, base_fds = tasks(), fds()   # main thread and server thread
ok = True
peak = 0
socks = []
for i in range(200):
    socks.append(socket.create_connection(("127.0.0.1", port), timeout=10))
    if i % 10 == 0:
        peak = max(peak, tasks() - base_tasks)
deadline = time.time() + 1.0
while time.time() < deadline:
    peak = max(peak, tasks() - base_tasks)
    time.sleep(0.01)
if peak > 16:
    print("FAIL %d connection threads at once, the cap is 16" % peak)
    ok = False
if peak == 0:
    print("FAIL no connection was served")
    ok = False
# After the (lowered) time-out every connection is gone.
deadline = time.time() + 10
while time.time() < deadline and (tasks() != base_tasks or fds() != base_fds):
    peak = max(peak, tasks() - base_tasks)
    time.sleep(0.05)
if tasks() != base_tasks or fds() != base_fds:
    print("FAIL after the time-out: %d threads (was %d), %d descriptors (was %d)"
          % (tasks(), base_tasks, fds(), base_fds))
    ok = False
closed = 0
for s in socks:
    s.settimeout(0.5)
    try:
        if s.recv(1) == b"":
            closed += 1
    except ConnectionResetError:
        closed += 1
    except socket.timeout:
        pass
    s.close()
if closed != 200:
    print("FAIL %d of 200 silent connections were closed by the server" % closed)
    ok = False
# A real request is still served.
if subprocess.call([vlplat, "send", str(port), "real"]) != 0:
    print("FAIL send after the silent peers")
    ok = False
sys.exit(0 if ok else 1)
PYEOF
wait_recv 0 real
serve_stop

# Ten open connections at the stop.
serve_start --timeout 60000
# The peer must not hold the server's input open.
( eval "exec $srv_fd>&-"; exec "$PY" - "$srv_port" "$srv_pid" "$work/ready" ) <<'PYEOF' &
import os, socket, sys, time
port, pid, ready = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
def tasks():
    return len(os.listdir("/proc/%d/task" % pid))
base = tasks()
socks = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(10)]
deadline = time.time() + 10
while time.time() < deadline and tasks() != base + 10:
    time.sleep(0.01)
if tasks() != base + 10:
    print("FAIL %d connection threads, not 10" % (tasks() - base))
    sys.exit(1)
open(ready, "w").write("ready\n")
# The stop ends every connection.
for s in socks:
    s.settimeout(20)
    try:
        got = s.recv(1)
    except ConnectionResetError:
        got = b""
    if got != b"":
        print("FAIL a connection got %r at the stop" % got)
        sys.exit(1)
PYEOF
peer=$!
pids+=("$peer")
wait_line "$work/ready"
serve_stop
wait "$peer" || fail "the peer's connections at the stop"
tail -n1 "$srv_out" >"$work/last"
read -r _ tb ta _ fb fa _ running <"$work/last" || fail "no summary: $(cat "$srv_out")"
[ "$tb" = "$ta" ] && [ "$fb" = "$fa" ] && [ "$running" = 0 ] || fail "after the stop: $(cat "$work/last")"
[ "$(recv_count 201 '')" -eq 10 ] || fail "handlers at the stop: $(cat "$srv_out")"
echo ok
