# Keys follow the inode of 400.vps: a database file replaced by rename gets
# new keys, so an engine started afterwards builds its own segments instead
# of finding the running one's (documented in os_shm.h; the outside reload
# program keys the same way).
source "$(dirname "$0")/../helpers/check_lib.sh" "$1"
need ipcs
"$vlplat" shm-create s 4096 --hold 2 >"$work/first" &
holder=$!
for _ in $(seq 100); do grep -q created "$work/first" 2>/dev/null && break; sleep 0.05; done
old_key=$(ipcs -m | awk 'NR > 3 && NF > 0 { print $1; exit }')
printf 'new database' >"$d/400.vps.new"
chmod 644 "$d/400.vps.new"
mv "$d/400.vps.new" "$d/400.vps"
"$vlplat" shm-create s 4096 --hold 2 >"$work/second" &
second=$!
for _ in $(seq 100); do grep -q . "$work/second" 2>/dev/null && break; sleep 0.05; done
grep -qx created "$work/second" || fail "the same key after the replacement"
keys=$(ipcs -m | awk 'NR > 3 && NF > 0 { print $1 }' | sort -u | wc -l)
wait "$holder" "$second"
[ "$keys" -eq 2 ] || fail "expected two keys while both held their segments, saw $keys"
[ -n "$old_key" ] || fail "no first key"
[ -z "$(ipcs_rows -m)" ] || fail "segments left behind"
echo ok
