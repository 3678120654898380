#!/usr/bin/env bash
# vlplat find against GNU find over a directory with files, a hidden file, a
# sub-directory, a symbolic link, a FIFO and a socket.
set -euo pipefail
VLPLAT=${1:?usage: find.sh VLPLAT}
PY=/usr/bin/python3
for tool in find "$PY" mkfifo; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
D="$work/D"
mkdir "$D" "$D/d"
: >"$D/a.eml"; : >"$D/b.txt"; : >"$D/.h.eml"
ln -s a.eml "$D/l.eml"
mkfifo "$D/p.eml"
"$PY" -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$D/s.eml"

fail=0
# The acceptance line: only the hidden and the plain file qualify.
got=$(timeout 10 "$VLPLAT" find "$D" '*.eml' | LC_ALL=C sort | xargs)
[ "$got" = ". .. .h.eml a.eml" ] || { echo "FAIL '*.eml' gave '$got'"; fail=1; }

# More entries: a directory matching the pattern, a differently cased name,
# a link to a directory.
mkdir "$D/e.eml"
: >"$D/A.EML"
ln -s d "$D/ld.eml"
compare() {  # compare PATTERN
  local ours theirs
  ours=$(timeout 10 "$VLPLAT" find "$D" "$1" | LC_ALL=C sort | xargs)
  theirs=$( { printf '.\n..\n'; find "$D" -mindepth 1 -maxdepth 1 \( -type f -o -type d -o -type b \) \
              -name "$1" -printf '%f\n'; } | LC_ALL=C sort | xargs)
  if [ "$ours" != "$theirs" ]; then
    echo "FAIL pattern '$1': vlplat '$ours', find '$theirs'"; fail=1
  fi
}
for pat in '*.eml' '*' '?.*' '[ab]*' '*.EML' '.*' 'd' 'p.eml' 's.eml' 'l.eml' '*[!l]'; do
  compare "$pat"
done

# Without a pattern every qualifying entry comes back.
got=$("$VLPLAT" find "$D" | LC_ALL=C sort | xargs)
[ "$got" = ". .. .h.eml A.EML a.eml b.txt d e.eml" ] || { echo "FAIL no pattern gave '$got'"; fail=1; }
# A missing directory is the system's error (2).
set +e
"$VLPLAT" find "$work/none" '*' 2>/dev/null; rc=$?
set -e
[ "$rc" -eq 2 ] || { echo "FAIL missing directory exit $rc"; fail=1; }

[ "$fail" -eq 0 ] && echo "find: same as GNU find"
exit "$fail"
