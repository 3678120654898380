#!/usr/bin/env bash
# The log file's open seen through strace: appending, no link followed, and
# a new file created exclusively with its mode 0644 set explicitly.
source "$(dirname "$0")/prelude.bash" "$1"
need strace
strace -o /dev/null true 2>/dev/null || { echo "SKIP: strace cannot trace here"; exit 77; }
strace -f -qq -e trace=openat,open,fchmod -o "$work/open.log" "$vlplat" log 4 x || fail "traced log exited $?"
grep -E 'open(at)?\(.*"[^"]*/Warning\.log", [^)]*O_APPEND' "$work/open.log" >"$work/opens" ||
  fail "no appending open of Warning.log: $(cat "$work/open.log")"
while read -r l; do
  case $l in *O_NOFOLLOW*) ;; *) fail "Warning.log opened without O_NOFOLLOW: $l" ;; esac
  case $l in *O_CREAT*) case $l in *O_EXCL*", 0644)"*) ;; *) fail "creating open of Warning.log: $l" ;; esac ;; esac
done <"$work/opens"
grep -qE 'fchmod\([0-9]+, 0644\)' "$work/open.log" || fail "the new file's mode was not set explicitly"
# A second process opens the existing file appending, and neither creates
# nor re-modes it.
strace -f -qq -e trace=openat,open,fchmod -o "$work/again.log" "$vlplat" log 4 y || fail "traced log exited $?"
grep -E '"[^"]*/Warning\.log", [^)]*O_APPEND' "$work/again.log" | grep -q O_NOFOLLOW ||
  fail "reopen: $(cat "$work/again.log")"
if grep -qE 'fchmod\(' "$work/again.log"; then fail "an existing log file was re-moded"; fi
[ "$(wc -l <"$d/Warning.log")" = 2 ] || fail "Warning.log: $(cat -A "$d/Warning.log")"
echo ok
