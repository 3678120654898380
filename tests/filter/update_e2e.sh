#!/usr/bin/env bash
# A signed database reaches a running filter without a restart: the filter
# (driven through tests/filter/mailserver.py) serves with the sample
# database, nginx on 127.0.0.1 serves a new one that names a marker, and
# "vl_velto -update" in the filter's working directory installs it; the
# same filter process then rejects the marker. Filter and job share one IPC
# namespace of their own.
#   update_e2e.sh BUILD_DIR SOURCE_DIR
set -u
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
skip() { echo "SKIP: $*"; exit 77; }

if [ -z "${UPDATE_E2E_INSIDE:-}" ]; then
  for tool in unshare ipcs md5sum timeout python3; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
  done
  NGINX=$(command -v nginx || echo /usr/sbin/nginx)
  [ -x "$NGINX" ] || skip "nginx is not installed"
  [ -f "$build/lib/libveltoengine.so" ] || { echo "FAIL: the engine is not built"; exit 1; }
  if unshare --ipc true 2>/dev/null; then
    ns=(unshare --ipc)
  elif unshare -r --ipc true 2>/dev/null; then
    ns=(unshare -r --ipc)
  else
    skip "unshare --ipc is not permitted here"
  fi
  UPDATE_E2E_INSIDE=1 NGINX=$NGINX exec "${ns[@]}" timeout 240 bash "$0" "$@"
fi

d=$(mktemp -d)
chmod 755 "$d"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$d"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

# ---- the new database: the sample with a marker pattern and a new version ----
marker="VLUPDATE-MARK-16"
hex=$(printf %s "$marker" | od -An -tx1 | tr -s ' \n' ' ' | sed 's/^ //; s/ $//' | tr a-f A-F)
www="$d/www/files/latest"
mkdir -p "$www"
sed 's/^version 0x00040001 /version 0x00040002 /' "$src/data/sample/sample.src" > "$d/new.src"
grep -q '^version 0x00040002 ' "$d/new.src" || fail "the sample's version line was not found"
echo "pattern 2 0x03 0 VlTest.Update.New $hex" >> "$d/new.src"
"$build/bin/vpsc" build "$d/new.src" -o "$www/400.vps" --base-dir "$src/data/sample" >/dev/null ||
  fail "vpsc build"
md5sum < "$www/400.vps" | cut -c1-32 > "$www/400vps.md5"
"$build/bin/vpsc" keygen -o "$d/k" || fail "vpsc keygen"
"$build/bin/vpsc" sign "$www/400.vps" -k "$d/k.key" || fail "vpsc sign"
touch -d '2024-01-02 03:04:05 UTC' "$www"/*

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
port=$(free_port)
mkdir -p "$d/ng/t"
cat > "$d/ng/nginx.conf" <<EOF
daemon off; master_process off; pid $d/ng/nginx.pid; error_log stderr;
events {}
http { access_log $d/ng/access.log;
  client_body_temp_path $d/ng/t; proxy_temp_path $d/ng/t; fastcgi_temp_path $d/ng/t;
  uwsgi_temp_path $d/ng/t; scgi_temp_path $d/ng/t;
  server { listen 127.0.0.1:$port; root $d/www; } }
EOF
"$NGINX" -e stderr -p "$d/ng" -c "$d/ng/nginx.conf" 2>/dev/null &
pids+=($!)
up=0
for _ in $(seq 1 200); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 0.2)" 2>/dev/null && { up=1; break; }
  sleep 0.05
done
[ "$up" = 1 ] || fail "nginx did not start"

# ---- the filter, then the job beside it ---------------------------------------
cd "$src/tests/filter"
VL_VELTO="$build/bin/vl_velto" VELTO_BINARY_DIR="$build" VELTO_SOURCE_DIR="$src" PYTHONDONTWRITEBYTECODE=1 \
  python3 - "$build" "$d" "$port" "$marker" <<'EOF'
import os, subprocess, sys, time
import mailserver

build, d, port, marker = sys.argv[1:5]
www = os.path.join(d, "www", "files", "latest")
ini = "UPDATE_SERVER 127.0.0.1:%s\nUPDATE_KEY %s/k.pub\nLOG_FLUSH true\n" % (port, d)
s = mailserver.MailServer(ini=ini, engine_dir=os.path.join(build, "lib"), user=None,
                          env={"VL_VELTO_TEST_STATUS_PERIOD": "2"})
ok = True
FTOK = os.path.join(os.environ["VELTO_SOURCE_DIR"], "tests", "engine", "core", "dbset", "ftok.py")


def semaphores():
    """key -> semaphore id, from ipcs -s."""
    out = subprocess.run(["ipcs", "-s"], capture_output=True, text=True).stdout
    found = {}
    for line in out.splitlines():
        w = line.split()
        if len(w) >= 2 and w[0].startswith("0x") and w[1].isdigit():
            found[int(w[0], 16)] = int(w[1])
    return found


def event_key():
    k = int(subprocess.run([sys.executable, FTOK, s.path("data/400.vps"), "N"], capture_output=True,
                           text=True, check=True).stdout)
    return k & 0xFFFFFFFF


def check(what, cond, detail=""):
    global ok
    print("%s: %s%s" % ("ok" if cond else "FAIL", what, (" (%s)" % detail) if not cond and detail else ""))
    ok = ok and cond
try:
    with open(os.path.join(build, "share", "velto4", "400.vps"), "rb") as f:
        s.write("data/400.vps", f.read())
    s.write("data/400vps.md5", "0" * 32 + "\n")
    # The engine's reload program stand-in: a new file and a rename.
    s.write("data/veltovpsreload", '#!/bin/sh\ncp "$VELTO4TMPDIR/400.vps" "$VELTO4DIR/.400.vps.in" && '
            'mv -f "$VELTO4DIR/.400.vps.in" "$VELTO4DIR/400.vps"\n', 0o755)
    newbin = s.write("new.bin", "head " + marker + " tail\n")
    env = s.write("env", "MAIL FROM:<a@example.org>\nRCPT TO:<b@example.net>\n")
    s.start([])
    pid = s.proc.pid
    check("clean before", s.command("1 SCAN %s %s" % (newbin, env)) == "1 OK - Message is clean")
    old_key = event_key()
    old_id = semaphores().get(old_key)
    check("N exists before", old_id is not None, "ipcs -s: %r" % semaphores())
    rc, out = s.run(["-update"], timeout=120)
    check("job exit 0", rc == 0, out)
    word = s.read("velto/lastupdate.dat")
    check("status word", word == "SUCCESS(with upgrade)", word)
    with open(os.path.join(www, "400.vps"), "rb") as f:
        served = f.read()
    with open(s.path("data/400.vps"), "rb") as f:
        check("D/400.vps is the served file", f.read() == served)
    want = "2 REJECT - Virus detected (VlTest.Update.New)"
    got = ""
    end = time.time() + 5
    n = 2
    while time.time() < end:
        got = s.command("%d SCAN %s %s" % (n, newbin, env))
        if got == "%d REJECT - Virus detected (VlTest.Update.New)" % n:
            break
        n += 1
        time.sleep(0.2)
    check("rejected within 5 s", got == "%d REJECT - Virus detected (VlTest.Update.New)" % n, got)
    check("same filter process", s.proc.poll() is None and s.proc.pid == pid)
    sems = semaphores()
    check("N of the old file gone", old_id not in sems.values(), repr(sems))
    check("N made again on the new file", event_key() in sems, repr(sems))
    line = ""
    end = time.time() + 15
    while time.time() < end:
        lines = s.status().split("\n") if s.exists("vl_velto.status") else []
        line = lines[5] if len(lines) > 5 else ""
        if line == "\tLast update run 0.0 hrs ago SUCCESS(with upgrade)":
            break
        time.sleep(0.2)
    check("status file line 6", line == "\tLast update run 0.0 hrs ago SUCCESS(with upgrade)", repr(line))
    rc, rest = s.quit("QUIT")
    check("filter ends", rc == 0, rest)
    if not ok:
        print(s.log())
finally:
    s.close()
sys.exit(0 if ok else 1)
EOF
exit $?
