# Shared prelude of the checks in periphery/: sourced with the binary folder
# as $1. As root the check first moves into an IPC namespace of its own, so
# the log lock of parallel checks never meets. Makes a scratch folder with
# a trusted key file and exports the engine's directory variables for it
# (KEEP=1 leaves the folder behind for a look after a failure).
set -euo pipefail
if [ -z "${VELTO_CHECK_UNSHARED:-}" ] && [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
  VELTO_CHECK_UNSHARED=1 exec unshare --ipc bash "$0" "$@"
fi
bin=$1
vlplat=$bin/vlplat
PY=$(command -v python3 || true)
work=$(mktemp -d /tmp/velto-periph-XXXXXX)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"
d=$work/data
t=$work/tmp
mkdir -m 755 "$d" "$t"
chmod 1777 "$t"
printf 'database' >"$d/400.vps"
chmod 644 "$d/400.vps"
export VELTO4DIR=$d VELTO4TMPDIR=$t
# Under a sanitizer build LeakSanitizer cannot run traced.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

fail() { echo "FAIL: $*" >&2; exit 1; }
need() { command -v "$1" >/dev/null || { echo "SKIP: $1 is not installed"; exit 77; }; }
need_python() { [ -n "$PY" ] || { echo "SKIP: python3 is not installed"; exit 77; }; }

# Waits (at most 10 s) until the file has a first line.
wait_line() {
  local i
  for i in $(seq 1 1000); do
    [ -s "$1" ] && head -n1 "$1" | grep -q . && return 0
    sleep 0.01
  done
  fail "no line in $1"
}

# serve_start ARGS...: vlplat serve in the background, controlled by a FIFO
# on its standard input; sets srv_pid, srv_out, srv_port.
serve_start() {
  srv_out=$work/serve.$RANDOM.out
  local ctl=$work/serve.$RANDOM.ctl
  mkfifo "$ctl"
  "$vlplat" serve "$@" <"$ctl" >"$srv_out" 2>"$srv_out.err" &
  srv_pid=$!
  pids+=("$srv_pid")
  exec {srv_fd}>"$ctl"
  wait_line "$srv_out"
  srv_port=$(head -n1 "$srv_out")
}
# serve_stop: ends its input and waits for it (at most 20 s).
serve_stop() {
  exec {srv_fd}>&-
  local i
  for i in $(seq 1 2000); do
    kill -0 "$srv_pid" 2>/dev/null || break
    sleep 0.01
  done
  kill -0 "$srv_pid" 2>/dev/null && fail "serve did not stop"
  wait "$srv_pid" || fail "serve exited $?"
}
# The number of "recv CODE ..." lines of the server so far.
recv_count() { grep -c "^recv $1 $2\$" "$srv_out" || true; }
# Waits (at most ~10 s) until the server printed the line.
wait_recv() {
  local i
  for i in $(seq 1 1000); do
    grep -qx "recv $1 $2" "$srv_out" && return 0
    sleep 0.01
  done
  fail "serve never printed 'recv $1 $2': $(cat "$srv_out")"
}
