# dlopen of the test library: the unload stops its engine thread and
# returns; the load makes the sticky temporary directory, never creates a
# missing data directory and never uses a planted link.
source "$(dirname "$0")/../helpers/check_lib.sh" "$1"
need timeout
lib=$bin/libvelto_platform_test.so
[ -f "$lib" ] || { echo "skip: $lib not built"; exit 77; }
timeout 10 "$bin/vlload" "$lib" --start-thread || fail "vlload --start-thread exited $? (124 = the unload hung)"
rm -rf "$t/_velto4_"
VELTO4DIR=$d/missing timeout 10 "$bin/vlload" "$lib" --print-dirs >"$work/dirs" || fail "vlload failed"
[ "$(stat -c %a "$t/_velto4_")" = 1777 ] || fail "mode $(stat -c %a "$t/_velto4_") of $t/_velto4_"
[ ! -e "$d/missing" ] || fail "the missing data directory was created"
grep -qx "temp=$t/_velto4_" "$work/dirs" || fail "temp directory: $(cat "$work/dirs")"
rm -rf "$t/_velto4_"
mkdir -m 777 "$work/bait"
ln -s "$work/bait" "$t/_velto4_"
timeout 10 "$bin/vlload" "$lib" --print-dirs >"$work/dirs" || fail "vlload failed with the link"
grep -qx "temp=$t/_velto4_.$(id -u)" "$work/dirs" || fail "the planted link was used: $(cat "$work/dirs")"
[ "$(stat -c %a "$work/bait")" = 777 ] || fail "the link's target was changed"
grep -qx "base=$d" "$work/dirs" || fail "base directory: $(cat "$work/dirs")"
echo ok
