#!/usr/bin/env bash
# End to end: ARC archives from arc itself and from the fixture writer, scanned
# by vlprobe with the real engine, the sample database and a mask holding
# ARC (outside the filter's own mask). Checks the member finds, that the
# engine's temporary folder is left empty, the private directory and member
# files as strace sees them made, and the call's unpack budget.
#
#   arc_e2e.sh VL_VELTO ENGINE_LIB_DIR DATABASE UNPACK_DUMP SOURCE_DIR
#
# Exits 77 (skipped) only when a tool it runs (unshare, timeout, arc,
# python3) is missing; strace missing leaves its check out with a note.
set -u

if [ $# -ne 5 ]; then
  echo "usage: $0 VL_VELTO ENGINE_LIB_DIR DATABASE UNPACK_DUMP SOURCE_DIR" >&2
  exit 2
fi
vl_velto=$1 libdir=$2 db=$3 unpack_dump=$4 src=$5
python=/usr/bin/python3

e2e_name=arc_e2e e2e_tools="arc"
# shellcheck source=e2e_common.sh
source "$(dirname "$0")/e2e_common.sh"
probe=$(dirname "$unpack_dump")/vlprobe
[ -x "$probe" ] || fail "vlprobe is not built ($probe)"

"$python" "$src/tests/fixtures/mkarc.py" all "$files/fx" "$files/crafted" || fail "mkarc.py failed"

failures=0
note_fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}

tmp=$scratch/tmp
mkdir -p "$tmp"
# probe FILE [VAR=VALUE...]: vlprobe's scan of FILE into $out; fails the check
# when anything is left in the engine's temporary folder.
probe_scan() {
  local f=$1
  shift
  out=$(cd "$files" && env "$@" VELTO4DIR="$(dirname "$db")" LD_LIBRARY_PATH="$libdir" timeout 120 "${ns[@]}" \
    "$probe" --lib "$libdir/libveltoengine.so" --tmp "$tmp" --mask 0x27FF scan "$f" 2>&1)
  if [ -n "$(ls -A "$tmp/_velto4_" 2>/dev/null)" ]; then
    note_fail "$f: left in _velto4_: $(ls -A "$tmp/_velto4_" | tr '\n' ' ')"
    rm -rf "${tmp:?}/_velto4_"/*
  fi
}

expect_line() { # FILE LINE
  if printf '%s\n' "$out" | grep -qxF -- "$2"; then
    echo "ok   $(basename "$1"): $2"
  else
    note_fail "$(basename "$1"): no line \"$2\" in:"
    printf '%s\n' "$out" | sed 's/^/  /'
  fi
}

for f in fx/epa.arc fx/epas.arc fx/epaq.arc fx/epm1.arc fx/epm5.arc fx/epm6.arc fx/epm7.arc \
  crafted/dupinf.arc crafted/dupcln.arc crafted/slash.arc; do
  probe_scan "$files/$f"
  expect_line "$f" "0 0 EICAR-Test-File $files/$f/EP.COM"
done

# The damaged second member is reported after the find in the first.
f=crafted/damaged2.arc
probe_scan "$files/$f"
expect_line "$f" "0 0 EICAR-Test-File $files/$f/EP.COM"
if ! printf '%s\n' "$out" | grep -A100 -F "0 0 EICAR-Test-File $files/$f/EP.COM" | grep -qxF "1 42133 - $files/$f/BAD.TXT"; then
  note_fail "$f: no 42133 for BAD.TXT after the find:"
  printf '%s\n' "$out" | sed 's/^/  /'
fi

# Objects whose Open lists nothing or fails, and a stream expanding past its
# header's size: nothing may stay behind.
printf '\032\005' > open5.arc
head -c 200 /dev/urandom >> open5.arc
"$python" - <<'PY'
import struct
junk = b"\x1a\x05" + b"J.DAT".ljust(13, b"\0") + struct.pack("<IHHHI", 40, 0, 0, 0, 100) + b"\x55" * 40
expand = b"\x41\x90\xff" * 20000
head = b"\x1a\x03" + b"X.DAT".ljust(13, b"\0") + struct.pack("<IHHHI", len(expand), 0, 0, 0, 1000)
open("junk.arc", "wb").write(junk + b"junk" * 10)
open("expand.arc", "wb").write(head + expand + b"\x1a\x00")
PY
for f in open5.arc junk.arc expand.arc; do
  probe_scan "$files/$f"
  echo "ok   $f: _velto4_ left empty"
done
dump=$("$unpack_dump" --mask 0x2000 "$files/expand.arc" 2>&1)
if printf '%s\n' "$dump" | grep -qx "end 42133"; then
  echo "ok   expand.arc: the expanding member ends the listing with 42133"
else
  note_fail "expand.arc: not 42133:"
  printf '%s\n' "$dump" | sed 's/^/  /'
fi

# The call's budget: five members of 400 KiB under 1 MiB.
for i in 1 2 3 4 5; do head -c 409600 /dev/urandom > "p$i"; done
"$python" "$src/tests/fixtures/mkarc.py" one five.arc 2 A=p1 B=p2 C=p3 D=p4 E=p5
if command -v strace >/dev/null 2>&1; then
  probe_scan "$files/five.arc" VELTO4MAXSCANBYTES=1048576
  trace=$(cd "$files" && VELTO4MAXSCANBYTES=1048576 VELTO4DIR="$(dirname "$db")" LD_LIBRARY_PATH="$libdir" \
    timeout 120 "${ns[@]}" strace -f -e trace=mkdir,openat "$probe" --lib "$libdir/libveltoengine.so" \
    --tmp "$tmp" --mask 0x27FF scan "$files/five.arc" 2>&1 >/dev/null)
  if printf '%s\n' "$trace" | grep -qE 'mkdir\(".*/_velto4_/arc[^"/]+", 0700\) = 0'; then
    echo "ok   five.arc: the private directory is made 0700"
  else
    note_fail "five.arc: no mkdir 0700 of the private directory"
  fi
  made=$(printf '%s\n' "$trace" | grep -cE 'openat\([0-9]+, "m[0-9]+", O_WRONLY\|O_CREAT\|O_EXCL.*O_NOFOLLOW.*, 0600\) = [0-9]+')
  others=$(printf '%s\n' "$trace" | grep -E 'openat\([0-9]+, "m[0-9]+"' | grep -cvE 'O_EXCL.*O_NOFOLLOW.*, 0600\)')
  if [ "$made" = 2 ] && [ "$others" = 0 ]; then
    echo "ok   five.arc: two member files written, each O_EXCL|O_NOFOLLOW 0600"
  else
    note_fail "five.arc: $made member files opened O_EXCL|O_NOFOLLOW 0600 (want 2), $others otherwise"
  fi
else
  echo "note: strace is not installed; the directory and file modes are not checked"
  probe_scan "$files/five.arc" VELTO4MAXSCANBYTES=1048576
fi
expect_line five.arc "0 0 - $files/five.arc/B"
expect_line five.arc "1 42056 - $files/five.arc/C"
if printf '%s\n' "$out" | grep -qE "five.arc/[DE]$"; then
  note_fail "five.arc: members after the refused one were listed"
fi

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all end-to-end ARC checks passed"
