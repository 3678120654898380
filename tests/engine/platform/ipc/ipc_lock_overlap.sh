# Four processes take the build lock "P" in turn: no two holds overlap in
# time, and the semaphore ends free (value 0).
source "$(dirname "$0")/../helpers/check_lib.sh" "$1"
need ipcs; need awk
log=$work/L
for _ in 1 2 3 4; do "$vlplat" lock P --hold 0.3 --log "$log" & done
wait
[ "$(grep -c take "$log")" -eq 4 ] || fail "not every process took the lock"
sort -k3,3n "$log" | awk '
  $2 == "take" { if (holder != "") { print "overlap: " $1 " took it while " holder " held it"; bad = 1 } holder = $1 }
  $2 == "give" { if (holder != $1) { print "give by " $1 " while " holder " held it"; bad = 1 } holder = "" }
  END { exit bad }' || fail "overlapping holds"
id=$(ipcs -s | awk 'NR > 3 && NF > 0 { print $2; exit }')
[ -n "$id" ] || fail "the lock's semaphore is gone"
semval=$(ipcs -s -i "$id" | awk '$1 == "0" && NF >= 4 { print $2; exit }')
[ "$semval" = 0 ] || { ipcs -s -i "$id"; fail "semval $semval after the last give"; }
echo ok
