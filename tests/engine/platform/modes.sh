#!/usr/bin/env bash
# File and directory modes whatever the umask, and no open that waits on a
# FIFO.
set -euo pipefail
VLPLAT=${1:?usage: modes.sh VLPLAT}
for tool in stat mkfifo timeout; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail=0
check() {  # check WHAT GOT EXPECTED
  if [ "$2" != "$3" ]; then echo "FAIL $1: got '$2', expected '$3'"; fail=1; fi
}

# A file the call creates gets 0664 even under umask 077.
(umask 077; "$VLPLAT" open n 2)
check "new file under umask 077" "$(stat -c %a n)" 664
(umask 077; "$VLPLAT" open n8 8)
check "new file, access 8" "$(stat -c %a n8)" 664
(umask 0; "$VLPLAT" open n9 9)
check "new file, access 9, umask 0" "$(stat -c %a n9)" 664
# An existing file keeps its mode.
echo data >o; chmod 600 o
"$VLPLAT" open o 2
check "existing file opened for writing" "$(stat -c %a o)" 600
check "existing file emptied" "$(stat -c %s o)" 0
echo data >o2; chmod 640 o2
"$VLPLAT" open o2 9
check "existing file opened for appending" "$(stat -c %a o2)" 640
check "appending keeps the data" "$(cat o2)" data

# A writing open never goes through a link.
echo victim >victim; ln -s victim lnk
set +e
"$VLPLAT" open lnk 2 2>/dev/null; rc=$?
set -e
check "write open of a symlink (ELOOP)" "$rc" 40
check "link target unchanged" "$(cat victim)" victim

# Directories: 0777 by default, the given mode exactly, whatever the umask.
(umask 077; "$VLPLAT" mkdir d1)
check "new directory under umask 077" "$(stat -c %a d1)" 777
(umask 022; "$VLPLAT" mkdir d2 1777)
check "sticky directory" "$(stat -c %a d2)" 1777
(umask 022; "$VLPLAT" mkdir d3 755)
check "0755 directory" "$(stat -c %a d3)" 755
mkdir -m 700 mine
set +e
"$VLPLAT" mkdir mine 777 2>/dev/null; rc=$?
set -e
check "existing directory: EEXIST" "$rc" 17
check "existing directory keeps its mode" "$(stat -c %a mine)" 700

# A FIFO without a writer: the size query returns by itself.
mkfifo q
set +e
out=$(timeout 5 "$VLPLAT" size q); rc=$?
set -e
[ "$rc" -ne 124 ] || { echo "FAIL size of a FIFO hung"; fail=1; }
check "size of a FIFO" "$out" 18446744073709551615
set +e
timeout 5 "$VLPLAT" open q 1; rc=$?
set -e
check "read open of a FIFO" "$rc" 0
set +e
timeout 5 "$VLPLAT" open q 2 2>/dev/null; rc=$?
set -e
check "write open of a FIFO without reader (ENXIO)" "$rc" 6
check "size of a regular file" "$(printf 12345 >s; "$VLPLAT" size s)" 5
check "size of a directory" "$("$VLPLAT" size d1)" 18446744073709551615

[ "$fail" -eq 0 ] && echo "modes: all as expected"
exit "$fail"
