#!/usr/bin/env bash
# Two engine processes on one database, then a reload by copying the new
# file in place and removing "N" with ipcrm, checked with python3-sysv-ipc
# and ipcs. Runs in an IPC namespace of its own (see the ctest entry).
#   accept_two_processes.sh BINDIR DBDIR TOOLSDIR SOURCEDIR PYTHON
set -euo pipefail
bin=$1 dbs=$2 tools=$3 src=$4 py=$5
fail() { echo "FAIL: $*"; exit 1; }

D=$(mktemp -d)
cleanup() {
  exec 3>&- 4>&- 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$D"
}
trap cleanup EXIT
chmod 755 "$D"
mkdir -m 1777 "$D/tmp"
export VELTO4DIR=$D VELTO4TMPDIR=$D/tmp
cp "$dbs/full-v1/400.vps" "$D/400.vps"
"$py" "$src/tests/tools/make_samples.py" "$D/s" >/dev/null

# A holder reads commands from a fifo and writes its answers to a file.
start_holder() {  # NAME FD
  mkfifo "$D/$1.in"
  "$bin/dbsetprobe" hold 120 <"$D/$1.in" >"$D/$1.out" &
  eval "exec $2>\"$D/$1.in\""
  echo $! >"$D/$1.pid"
}
# The holder's next answer line (the n-th line of its output).
answer() {  # NAME N
  for _ in $(seq 300); do
    line=$(sed -n "$2p" "$D/$1.out")
    [ -n "$line" ] && { echo "$line"; return; }
    sleep 0.1
  done
  echo "<timeout>"
}

start_holder a 3
[ "$(answer a 1)" = "ready 0x00040102 full-v1" ] || fail "holder a: $(cat "$D/a.out")"
segs=$("$py" "$tools/dbsegs.py" "$D/400.vps")
[ "$(head -1 <<<"$segs")" = 14 ] || fail "segments: $segs"
[ -z "$(awk 'NR > 1 && $2 != "644"' <<<"$segs")" ] || fail "modes: $segs"
[ "$("$bin/dbsetprobe" test "$D/s/eicar.com")" = "EICAR-Test-File 9AF0923D" ] || fail "second process test"

start_holder b 4
[ "$(answer b 1)" = "ready 0x00040102 full-v1" ] || fail "holder b: $(cat "$D/b.out")"
k=$("$py" "$tools/ftok.py" "$D/400.vps" s)
hex=$(printf '0x%08x' $((k & 0xFFFFFFFF)))
row=$(ipcs -m | awk -v k="$hex" '$1 == k')
[ -n "$row" ] || fail "ipcs -m lists no \"s\" ($hex)"
# The builder's loader and primary views, and the other holder's.
[ "$(awk '{print $4, $6}' <<<"$row")" = "644 3" ] || fail "ipcs -m: $row"
sysv=$(printf 'SYSV%08x' $((k & 0xFFFFFFFF)))
for h in a b; do
  grep -q "$sysv" "/proc/$(cat "$D/$h.pid")/maps" || fail "holder $h has no view of \"s\""
done

# Reload in place: same inode, same keys.
cat "$dbs/full-v2/400.vps" >"$D/400.vps"
ipcrm -S "$("$py" "$tools/ftok.py" "$D/400.vps" N)"
echo "wait-version full-v2 10" >&3
echo "wait-version full-v2 10" >&4
[ "$(answer a 2)" = "version 0x00040203 full-v2" ] || fail "holder a after the reload: $(cat "$D/a.out")"
[ "$(answer b 2)" = "version 0x00040203 full-v2" ] || fail "holder b after the reload: $(cat "$D/b.out")"
echo "test $D/s/v2only.bin" >&3
echo "test $D/s/v2only.bin" >&4
[ "$(answer a 3 | cut -d' ' -f1)" = VlTest.V2.Only ] || fail "holder a: $(cat "$D/a.out")"
[ "$(answer b 3 | cut -d' ' -f1)" = VlTest.V2.Only ] || fail "holder b: $(cat "$D/b.out")"
[ "$("$bin/dbsetprobe" version)" = "version 0x00040203 full-v2" ] || fail "fresh process version"
[ "$("$bin/dbsetprobe" test "$D/s/v2only.bin" | cut -d' ' -f1)" = VlTest.V2.Only ] || fail "fresh process test"
[ "$(ipcs -m | awk -v k="$hex" '$1 == k' | wc -l)" = 1 ] || fail "\"s\" under the old key is gone or doubled"
echo "ok"
