#!/usr/bin/env bash
# Temporary files: never through a planted name, mode 0600, and distinct
# files for callers that start at the same moment.
set -euo pipefail
VLPLAT=${1:?usage: tempfiles.sh VLPLAT}
for tool in stat sort wc; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export VELTO4TMPDIR="$work/t"
mkdir "$VELTO4TMPDIR"
fail=0
check() {  # check WHAT GOT EXPECTED
  if [ "$2" != "$3" ]; then echo "FAIL $1: got '$2', expected '$3'"; fail=1; fi
}

# A symbolic link planted under the coming name is refused with EEXIST.
echo original >"$work/victim"
chmod 644 "$work/victim"
ln -s "$work/victim" "$VELTO4TMPDIR/unp42"
set +e
"$VLPLAT" mktemp --number 41 2>/dev/null; rc=$?
set -e
check "planted link" "$rc" 17
check "victim contents" "$(cat "$work/victim")" original
check "victim mode" "$(stat -c %a "$work/victim")" 644

# A free number gives exactly that name.
check "given number" "$("$VLPLAT" mktemp --number 6)" "$VELTO4TMPDIR/unp7"

# New temporary files have mode 0600 whatever the umask.
for m in 000 022 077; do
  name=$(umask $m; "$VLPLAT" mktemp)
  check "mode under umask $m" "$(stat -c %a "$name")" 600
  check "type under umask $m" "$(stat -c %F "$name")" "regular empty file"
done

# 64 runs at once leave 64 distinct files.
rm -f "$VELTO4TMPDIR"/unp*
for i in $(seq 64); do "$VLPLAT" mktemp >"$work/out.$i" & done
wait
check "distinct names printed" "$(cat "$work"/out.* | sort -u | wc -l)" 64
check "files left" "$(ls "$VELTO4TMPDIR" | wc -l)" 64

# A missing temporary directory is the system's error.
set +e
VELTO4TMPDIR="$work/none" "$VLPLAT" mktemp 2>/dev/null; rc=$?
set -e
check "missing directory (ENOENT)" "$rc" 2

[ "$fail" -eq 0 ] && echo "tempfiles: all as expected"
exit "$fail"
