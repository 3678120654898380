#!/usr/bin/env bash
# Every sample object that make_samples.py writes is found through the real
# engine under the name the test database gives it, and the identifier the
# engine reports equals the one vpsc computes for that name.
#   samples_found.sh BINDIR SRCDIR DBNAME
set -euo pipefail
bin=$1 src=$2 db=$3
[ -x "$bin/vlprobe" ] && [ -f "$bin/../lib/libveltoengine.so" ] || { echo "SKIP: engine or vlprobe not built"; exit 77; }
unshare --ipc true 2>/dev/null || { echo "SKIP: unshare --ipc is not allowed here"; exit 77; }
w=$(mktemp -d)
trap 'rm -rf "$w"' EXIT
mkdir -p "$w/data" "$w/tmp" "$w/s"
cp "$bin/../share/testdb/$db/400.vps" "$w/data/"
chmod 755 "$w" "$w/data"
/usr/bin/python3 "$src/tests/tools/make_samples.py" "$w/s"
# The v2-only sample is found only by the second database version.
[ "$db" = full-v2 ] || sed -i 's/^v2only.bin .*/v2only.bin -/' "$w/s/expected.txt"
fail=0
while read -r file want; do
  # Pass B of the polymorphic test runs for an unlisted type only when every
  # pattern kind is asked for.
  flags=0x800000
  [ "$file" = poly-b.bin ] && flags=0x1800000
  got=$(cd "$w" && VELTO4DIR="$w/data" VELTO4TMPDIR="$w/tmp" \
        unshare --ipc "$bin/vlprobe" --ids --flags $flags test "$w/s/$file" | head -1)
  # "rc=CODE FLAG CODE NAME OBJECT"
  rc=$(sed -n 's/^rc=\([0-9]*\) .*/\1/p' <<<"$got")
  name=$(awk '{print $4}' <<<"$got")
  name=${name%%#*}    # --ids appends "#identifier"
  [ "$file" = eicar.com ] && eicar_line=$got
  case "$want" in
    -) ok=$([ "$name" = - ] && [ "$rc" = 0 ] && echo y || echo n) ;;
    !*) ok=$([ "$rc" = "${want#!}" ] && echo y || echo n) ;;
    *) ok=$([ "$name" = "$want" ] && echo y || echo n) ;;
  esac
  if [ "$ok" = y ]; then
    echo "ok   $file: $got"
  else
    echo "MISS $file: want $want, got: $got"
    fail=1
  fi
done < "$w/s/expected.txt"
# The identifier behind the name: the one vpsc computes from name, type, sub.
id=$("$bin/vpsc" id --name EICAR-Test-File --type 3 --sub 0)
[ "$id" = 9AF0923D ] || { echo "MISS: EICAR-Test-File identifier $id"; fail=1; }
echo "EICAR-Test-File $id"
grep -qi "$id" <<<"$eicar_line" || { echo "MISS: the engine did not report identifier $id: $eicar_line"; fail=1; }
exit $fail
