#!/usr/bin/env bash
# Another local user gets to the database's System V keys first: a planted
# "P" semaphore, a planted segment that it keeps attached, or its own
# engine run on the world-readable database. Root's filter still starts
# (vl_velto -test passes) on a database of its own under keys from
# VELTO4DIR/keys, and logs one warning that names the other user. A damaged
# database or a failing build fails as it does without the neighbour, and
# an unsafe keys folder is refused. The objects are planted with setpriv and
# python3-sysv-ipc and looked at with ipcs. Run in an IPC namespace of its
# own (unshare --ipc).
#
#   untrusted_neighbours.sh BINDIR LIBDIR SAMPLE_DB FULL_DB PYTHON
set -u
bindir=$1 libdir=$2 sample=$3 full=$4 py=$5

if [ "$(id -u)" -ne 0 ]; then echo "skip: needs root (a second user, an IPC namespace)"; exit 77; fi
for tool in setpriv ipcs mkfifo; do
  command -v $tool >/dev/null || { echo "skip: $tool missing"; exit 77; }
done
"$py" -c 'import sysv_ipc' 2>/dev/null || { echo "skip: python3-sysv-ipc missing"; exit 77; }
id nobody >/dev/null 2>&1 || { echo "skip: no user nobody"; exit 77; }

T=$(mktemp -d /tmp/velto-hostile-XXXXXX)
chmod 755 "$T"
held=()
cleanup() {
  local p
  exec 3>&-
  for p in "${held[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  held=()
  # Every object of the test's own namespace goes with it; remove them
  # anyway, so that a case never sees the one before.
  ipcs -m | awk '/^0x/ {print $2}' | while read -r id; do ipcrm -m "$id" 2>/dev/null; done
  ipcs -s | awk '/^0x/ {print $2}' | while read -r id; do ipcrm -s "$id" 2>/dev/null; done
}
trap 'cleanup; rm -rf "$T"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

nobody_uid=$(id -u nobody)
nobody=(setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups)
as_nobody() { "${nobody[@]}" "$@"; }

# The folders of one case: the database (root's, world-readable), the
# shared temporary folder, and a working folder for each user.
fresh() {
  cleanup
  rm -rf "$T/c"
  mkdir -p "$T/c/data" "$T/c/tmp" "$T/c/root" "$T/c/nobody"
  chmod 755 "$T/c" "$T/c/data"
  chmod 1777 "$T/c/tmp"
  chmod 700 "$T/c/root"
  chown nobody "$T/c/nobody"
  cp "$1" "$T/c/data/400.vps"
  chmod 644 "$T/c/data/400.vps"
  D=$T/c/data
}

engine_env() { env VELTO4DIR="$D" VELTO4TMPDIR="$T/c/tmp" LD_LIBRARY_PATH="$libdir" "$@"; }

# vl_velto -test as root; sets out and rc.
root_test() {
  out=$(cd "$T/c/root" && engine_env "$bindir/vl_velto" -test 2>&1)
  rc=$?
}

key_of() { "$py" -c 'import sysv_ipc,sys; print(sysv_ipc.ftok(sys.argv[1], ord(sys.argv[2]), True))' "$1" "$2"; }

# Objects of the namespace under the keys of one key file (all letters).
objects_at() {
  local f=$1 letter k n=0
  for letter in s a p m i n d f t u v r e l P N U; do
    k=$(printf '0x%08x' $(( $(key_of "$f" "$letter") & 0xffffffff )))
    n=$(( n + $(ipcs -m -s | grep -c "^$k ") ))
  done
  echo $n
}

plant_semaphore() {
  as_nobody "$py" -c 'import sysv_ipc,sys; sysv_ipc.Semaphore(int(sys.argv[1]), sysv_ipc.IPC_CREX, 0o644, 1)' \
    "$(key_of "$D/400.vps" P)" || fail "nobody could not plant \"P\""
}

plant_held_segment() {
  # setpriv execs the interpreter: $! is the process that holds the segment.
  "${nobody[@]}" "$py" -c '
import sysv_ipc, sys, time
m = sysv_ipc.SharedMemory(int(sys.argv[1]), sysv_ipc.IPC_CREX, 0o644, 4096)
m.attach()
open(sys.argv[2], "w").write("ready\n")
time.sleep(600)' "$(key_of "$D/400.vps" s)" "$T/c/nobody/ready" &
  held+=($!)
  local i
  for i in $(seq 300); do [ -s "$T/c/nobody/ready" ] && return; sleep 0.1; done
  fail "nobody could not plant \"s\""
}

# Nobody's own filter, started first and kept running: it builds the
# database's segments under the database's keys.
run_early_engine() {
  mkfifo "$T/c/in"
  (cd "$T/c/nobody" && exec "${nobody[@]}" env VELTO4DIR="$D" VELTO4TMPDIR="$T/c/tmp" LD_LIBRARY_PATH="$libdir" \
     "$bindir/vl_velto" <"$T/c/in" >/dev/null 2>&1) &
  held+=($!)
  exec 3>"$T/c/in"
  local i
  for i in $(seq 100); do
    [ "$(ipcs -m | awk -v u=nobody '$3 == u' | wc -l)" -ge 14 ] && break
    sleep 0.1
  done
  [ "$(ipcs -m | awk -v u=nobody '$3 == u' | wc -l)" -ge 14 ] || fail "nobody's engine built no database: $(ipcs -m)"
}

stop_early_engine() { exec 3>&-; }

# --- The neighbour's objects: root starts anyway -------------------------------------------------
for how in semaphore held_segment early_engine; do
  fresh "$sample"
  case $how in
    semaphore) plant_semaphore ;;
    held_segment) plant_held_segment ;;
    early_engine) run_early_engine ;;
  esac
  before=$(ipcs -m -s)
  root_test
  [ $rc -eq 0 ] || fail "$how: vl_velto -test exited $rc: $out"$'\n'"$before"
  [ "$(tail -1 <<<"$out")" = "Velto installed and working :-)" ] || fail "$how: $out"
  [ -f "$D/Warning.log" ] || fail "$how: no warning logged in $D"
  [ "$(wc -l <"$D/Warning.log")" -eq 1 ] || fail "$how: not one warning: $(cat "$D/Warning.log")"
  grep -q "owner uid $nobody_uid (nobody)" "$D/Warning.log" || fail "$how: the owner is not named: $(cat "$D/Warning.log")"
  grep -q "under the keys of $D/keys/ipc.0" "$D/Warning.log" || fail "$how: $(cat "$D/Warning.log")"
  [ "$(stat -c '%a %U' "$D/keys")" = "700 root" ] || fail "$how: keys folder $(stat -c '%a %U' "$D/keys")"
  [ "$(stat -c '%a %U' "$D/keys/ipc.0")" = "600 root" ] || fail "$how: key file $(stat -c '%a %U' "$D/keys/ipc.0")"
  # Root's own objects went with its last process.
  [ "$(objects_at "$D/keys/ipc.0")" -eq 0 ] || fail "$how: left under the own keys: $(ipcs -m -s)"
  # A second start reuses the key file and logs its own warning (root's
  # last process removes a "P" that no database goes with, planted or not).
  if [ $how = semaphore ]; then plant_semaphore; fi
  root_test
  [ $rc -eq 0 ] || fail "$how, second start: $out"
  [ "$(wc -l <"$D/Warning.log")" -eq 2 ] || fail "$how: $(cat "$D/Warning.log")"
  if [ $how = early_engine ]; then
    # Nobody's filter kept working beside root's.
    [ "$(ipcs -m | awk -v u=nobody '$3 == u' | wc -l)" -ge 14 ] || fail "nobody's database went: $(ipcs -m)"
    stop_early_engine
  fi
  echo "ok: $how"
done

# --- Real faults stay faults ---------------------------------------------------------------------
# A damaged database (a byte of the compressed body) and one whose build
# fails (the macro section's size cleared): the same answer with the
# neighbour's "P" as without it.
"$py" - "$full" "$T/damaged.vps" "$T/nobuild.vps" <<'EOF'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
damaged = bytearray(data)
damaged[652 + 2] ^= 0x55
open(sys.argv[2], "wb").write(damaged)
nobuild = bytearray(data)
at = 396 + 8 * 2 + 4
nobuild[at:at + 4] = b"\0\0\0\0"
open(sys.argv[3], "wb").write(nobuild)
EOF
for db in damaged nobuild; do
  fresh "$T/$db.vps"
  root_test
  alone_rc=$rc
  alone=$(grep -o 'vlworkInitialize returned [0-9]*' <<<"$out" | head -1)
  [ -n "$alone" ] && [ "$alone" != "vlworkInitialize returned 13" ] || fail "$db alone: $out"
  [ ! -e "$D/Warning.log" ] || fail "$db alone: a warning: $(cat "$D/Warning.log")"
  fresh "$T/$db.vps"
  plant_semaphore
  root_test
  [ $rc -eq $alone_rc ] || fail "$db with a planted \"P\": exit $rc, alone $alone_rc"
  grep -q "^Velto initialisation failed, $alone\$" <<<"$out" || fail "$db with a planted \"P\": $out (alone: $alone)"
  echo "ok: $db fails as before ($alone)"
done

# --- An unsafe keys folder is not used -----------------------------------------------------------
for keys in link open others; do
  fresh "$sample"
  case $keys in
    link) mkdir -m 700 "$T/c/elsewhere"; ln -s "$T/c/elsewhere" "$D/keys" ;;
    open) mkdir -m 755 "$D/keys" ;;
    others) mkdir -m 700 "$D/keys"; chown nobody "$D/keys" ;;
  esac
  plant_semaphore
  root_test
  grep -q "^Velto initialisation failed, vlworkInitialize returned 13\$" <<<"$out" || fail "keys $keys: $out"
  grep -q "no key file of this user's own can be made at $D/keys/ipc.0" "$D/Warning.log" ||
    fail "keys $keys: $(cat "$D/Warning.log" 2>&1)"
  [ ! -e "$D/keys/ipc.0" ] && [ ! -e "$T/c/elsewhere/ipc.0" ] || fail "keys $keys: a key file was made"
  echo "ok: keys folder ($keys) refused"
done
# --- A killed filter's data file ----------------------------------------------------------------
# The sample database carries readme.txt: the filter writes it as
# _velto4_/readme0.txt. Killed, the filter leaves it; the next start's sweep
# removes it with the dead filter's segments, and the next filter's own copy
# goes when it exits.
fresh "$sample"
mkfifo "$T/c/in"
(cd "$T/c/root" && exec env VELTO4DIR="$D" VELTO4TMPDIR="$T/c/tmp" LD_LIBRARY_PATH="$libdir" \
   "$bindir/vl_velto" <"$T/c/in" >/dev/null 2>&1) &
filter=$!
held+=($filter)
exec 3>"$T/c/in"
for i in $(seq 100); do [ -e "$T/c/tmp/_velto4_/readme0.txt" ] && break; sleep 0.1; done
[ -e "$T/c/tmp/_velto4_/readme0.txt" ] || fail "the filter wrote no readme0.txt: $(ls -la "$T/c/tmp/_velto4_")"
kill -KILL $filter
wait $filter 2>/dev/null
exec 3>&-
[ -e "$T/c/tmp/_velto4_/readme0.txt" ] || fail "readme0.txt went with the killed filter"
root_test
[ $rc -eq 0 ] || fail "after the kill: $out"
left=$(ls "$T/c/tmp/_velto4_")
[ -z "$left" ] || fail "left in _velto4_ after the next start: $left"
echo "ok: a killed filter's readme0.txt goes at the next start"
echo "PASS"
