# Objects that another user planted at the engine's keys are refused at once
# (13), never waited on, and keep their owner.
source "$(dirname "$0")/../helpers/check_lib.sh" "$1"
need setpriv; need ipcs; need timeout
as_nobody "$vlplat" shm-plant s >/dev/null || fail "nobody could not plant s"
as_nobody "$vlplat" sem-plant P 1 >/dev/null || fail "nobody could not plant P"
set +e
"$vlplat" shm-open s 2>/dev/null; rc_open=$?
timeout 5 "$vlplat" lock P 2>/dev/null; rc_lock=$?
set -e
[ "$rc_open" -eq 13 ] || fail "shm-open of a planted s exited $rc_open, not 13"
[ "$rc_lock" -eq 13 ] || fail "lock of a planted P exited $rc_lock, not 13 (124 = it hung)"
# ipcs -m -c and -s -c: id perms cuid cgid uid gid (names, or ids)
ipcs -m -c | awk 'NR > 3 && NF > 0 { print $3, $5 }' | grep -Eq '^(nobody|65534) (nobody|65534)$' ||
  { ipcs -m -c; fail "the planted segment lost its owner"; }
ipcs -s -c | awk 'NR > 3 && NF > 0 { print $3, $5 }' | grep -Eq '^(nobody|65534) (nobody|65534)$' ||
  { ipcs -s -c; fail "the planted semaphore lost its owner"; }
echo ok
