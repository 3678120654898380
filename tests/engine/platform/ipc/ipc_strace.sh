# What the kernel sees: the lock is taken and given back with SEM_UNDO, no
# object's owner is changed (no IPC_SET), no timer signal bounds a wait, and
# only the routine block is made executable.
source "$(dirname "$0")/../helpers/check_lib.sh" "$1"
need strace
# The leak checker of a sanitizer build cannot run under ptrace.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
strace -f -qq -e trace=ipc,semtimedop,shmctl,mprotect,setitimer,alarm,timer_create -o "$work/lock" \
  "$vlplat" lock P --hold 0.1 || fail "lock failed under strace"
grep -E 'semtimedop\(.*sem_op=1, sem_flg=SEM_UNDO' "$work/lock" >/dev/null || fail "the take has no SEM_UNDO"
grep -E 'semtimedop\(.*sem_op=-1, sem_flg=SEM_UNDO\|IPC_NOWAIT' "$work/lock" >/dev/null || fail "the give has no SEM_UNDO"
! grep -E 'IPC_SET|setitimer|alarm\(|timer_create' "$work/lock" || fail "an owner change or a timer signal"
"$vlplat" shm-create p 65536 --hold 2 >"$work/created" &
holder=$!
for _ in $(seq 100); do grep -q created "$work/created" 2>/dev/null && break; sleep 0.05; done
strace -f -qq -e trace=ipc,mprotect -o "$work/exec" "$vlplat" shm-open p --exec-probe >/dev/null
strace -f -qq -e trace=ipc,mprotect -o "$work/plain" "$vlplat" shm-open p >/dev/null
wait "$holder"
grep -E 'mprotect\(.*PROT_READ\|PROT_EXEC\)' "$work/exec" >/dev/null || fail "the probe did not make p executable"
! grep -E 'mprotect\(.*PROT_EXEC' "$work/plain" || fail "a plain attach became executable"
! grep -E 'IPC_SET' "$work/exec" "$work/plain" || fail "an owner change"
echo ok
