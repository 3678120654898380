#!/usr/bin/env bash
# The log writer between processes: two processes of two threads write
# 10,000 lines each into one file while another process holds the log lock
# past the writers' 5000 ms wait; every one of the 40,000 lines is whole and
# in order, its fields match date and id -un. Also a planted link, an inner
# LF, the hex field and the levels outside the table.
source "$(dirname "$0")/prelude.bash" "$1"
need_python
need timeout

day0=$(date +%d/%m/%y); min0=$(date +%H:%M)
"$vlplat" lock lg671614.mut --hold 7 --log "$work/lock.log" &
holder=$!
pids+=("$holder")
for i in $(seq 1 500); do
  grep -q take "$work/lock.log" 2>/dev/null && break
  sleep 0.01
done
grep -q take "$work/lock.log" || fail "the lock holder never took the lock"
timeout 120 "$vlplat" log 3 "line" --threads 2 --count 10000 >"$work/w1" &
w1=$!
timeout 120 "$vlplat" log 3 "line" --threads 2 --count 10000 >"$work/w2" &
w2=$!
pids+=("$w1" "$w2")
wait "$w1" || fail "writer 1 exited $?"
wait "$w2" || fail "writer 2 exited $?"
wait "$holder" || fail "the lock holder exited $?"
day1=$(date +%d/%m/%y); min1=$(date +%H:%M)
cat "$work/w1" "$work/w2" | grep -q ' 203:' || fail "no write waited out the held lock: $(cat "$work/w1" "$work/w2")"

"$PY" - "$d/Error.log" "$(id -un)" "$day0" "$day1" "$min0" "$min1" <<'PYEOF' || fail "the 40,000 lines"
import re, sys
path, user, day0, day1, min0, min1 = sys.argv[1:7]
data = open(path, "rb").read()
lines = data.split(b"\r\n")
if lines[-1] != b"":
    print("FAIL the file does not end with CR LF")
    sys.exit(1)
lines = lines[:-1]
pat = re.compile(rb"^(\d\d/\d\d/\d\d)\t(\d\d:\d\d)\t0\t([^\t]*)\t(\d+)\tline (\d) (\d+)$")
next_of = {}
ok = True
for l in lines:
    m = pat.match(l)
    if not m:
        print("FAIL malformed line %r" % l[:120])
        ok = False
        break
    day, minute, u, pid, t, n = m.groups()
    if day.decode() not in (day0, day1) or not (min0 <= minute.decode() <= min1 or day0 != day1):
        print("FAIL date/time %s %s outside %s %s .. %s %s" % (day, minute, day0, min0, day1, min1))
        ok = False
        break
    if u.decode() != user:
        print("FAIL user %r, id -un says %r" % (u, user))
        ok = False
        break
    key = (pid, t)
    want = next_of.get(key, 0)
    if int(n) != want:
        print("FAIL writer %s thread %s: line %s where %d was due" % (pid.decode(), t.decode(), n.decode(), want))
        ok = False
        break
    next_of[key] = want + 1
if ok and (len(lines) != 40000 or len(next_of) != 4 or set(next_of.values()) != {10000}):
    print("FAIL %d lines from %d writers: %s" % (len(lines), len(next_of), sorted(next_of.values())))
    ok = False
sys.exit(0 if ok else 1)
PYEOF
[ "$(stat -c %a "$d/Error.log")" = 644 ] || fail "Error.log has mode $(stat -c %a "$d/Error.log")"

# An inner LF, and the hex field.
"$vlplat" log 6 $'two\nlines' || fail "log 6 exited $?"
"$vlplat" log 6 "data" 01abff || fail "log 6 with data exited $?"
"$PY" - "$d/Info.log" "$(id -un)" <<'PYEOF' || fail "Info.log"
import os, sys
lines = open(sys.argv[1], "rb").read().split(b"\r\n")
want_tail = [b"\t" + sys.argv[2].encode() + b"\t", b"two\\x0alines", b"data\t01abff"]
if len(lines) != 3 or lines[2] != b"":
    print("FAIL Info.log holds %r" % lines)
    sys.exit(1)
for l, m in zip(lines[:2], want_tail[1:]):
    if not l.endswith(b"\t" + m) or want_tail[0] not in l:
        print("FAIL line %r does not end with %r" % (l, m))
        sys.exit(1)
PYEOF

# Level 7 writes nothing, level 8 is refused.
"$vlplat" log 7 x || fail "level 7 exited $?"
[ ! -e "$d/Debug.log" ] || fail "level 7 made Debug.log"
rc=0; "$vlplat" log 8 x 2>/dev/null || rc=$?
[ "$rc" = 22 ] || fail "level 8 exited $rc"

# A planted link answers 40 and its target stays untouched.
printf 'keep' >"$work/target"
ln -s "$work/target" "$d/Alert.log"
rc=0; "$vlplat" log 1 x 2>/dev/null || rc=$?
[ "$rc" = 40 ] || fail "a planted Alert.log link: exit $rc"
[ "$(cat "$work/target")" = keep ] || fail "the link's target was written"
rm "$d/Alert.log"
mv "$d/Error.log" "$work/Error.saved"
ln -s "$work/target" "$d/Error.log"
rc=0; "$vlplat" log 3 x 2>/dev/null || rc=$?
[ "$rc" = 40 ] || fail "a planted Error.log link: exit $rc"
[ "$(cat "$work/target")" = keep ] || fail "the link's target was written"
rm "$d/Error.log"

echo ok
