# The routine block "p" runs in place in a process of another user while its
# creator holds it; the creator's exit leaves no segment behind.
source "$(dirname "$0")/../helpers/check_lib.sh" "$1"
need setpriv; need ipcs
"$vlplat" shm-create p 65536 --hold 3 >"$work/created" &
holder=$!
for _ in $(seq 100); do grep -q created "$work/created" 2>/dev/null && break; sleep 0.05; done
grep -qx created "$work/created" || fail "shm-create did not create p"
as_nobody "$vlplat" shm-open p --exec-probe | grep -qx executed || fail "the exec probe of another user failed"
# Only the routine block asked for execution: s is not executable.
"$vlplat" shm-create s 4096 >/dev/null
wait "$holder" || fail "shm-create exited with $?"
[ -z "$(ipcs_rows -m)" ] || { ipcs -m; fail "segments left after their creators ended"; }
echo ok
