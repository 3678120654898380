#!/usr/bin/env bash
# End to end over the evasive mails of evasion.py: every variant of every
# rule hides a zipped test file, and "vl_velto -scan" must answer
# "0 REJECT - Virus detected (EICAR-Test-File)" for each, as for the rule's
# valid control mail; base64-like text that is no attachment must pass as
# clean. Archives with junk before them or a decoy behind them (rule 12) are
# the ZIP unpacker's to open: their answer is shown, not required. When
# clamscan is installed, the same files are scanned by ClamAV
# offline with the database's signatures exported by vpsc (never with a
# downloaded database), and a table per rule prints how many each finds.
#
#   evasion_e2e.sh VL_VELTO ENGINE_LIB_DIR DATABASE SOURCE_DIR [VPSC]
#
# Exits 77 (skipped) with the reason when a tool it needs is missing.
set -u

if [ $# -lt 4 ]; then
  echo "usage: $0 VL_VELTO ENGINE_LIB_DIR DATABASE SOURCE_DIR [VPSC]" >&2
  exit 2
fi
vl_velto=$(realpath "$1") libdir=$(realpath "$2") db=$(realpath "$3") src=$(realpath "$4")
vpsc=${5:-}
python=/usr/bin/python3

e2e_name=mime_evasion e2e_tools=""
# shellcheck source=../e2e_common.sh
source "$src/tests/engine/packers/e2e_common.sh"

runs=0
# scan FILE: "vl_velto -scan" in a working directory of its own; sets $answer.
scan() {
  runs=$((runs + 1))
  local run=$scratch/run.$runs
  mkdir -p "$run/tmp"
  chmod 700 "$run/tmp"
  cp -R "$(dirname "$db")" "$run/data"
  cp "$1" "$run/$(basename "$1")"
  (
    cd "$run" &&
      VELTO4DIR=$run/data VELTO4TMPDIR=$run/tmp LD_LIBRARY_PATH=$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} \
        timeout 120 "${ns[@]}" "$vl_velto" -scan "$PWD/$(basename "$1")"
  ) > "$run/stdout" 2> "$run/stderr"
  local rc=$?
  answer=$(tail -n 1 "$run/stdout")
  [ $rc -ne 0 ] && answer="(exit $rc) $answer"
  rm -rf "$run"
}

mails=$scratch/mails
"$python" "$src/tests/engine/packers/mime/evasion.py" "$mails" || { echo "FAIL: evasion.py failed"; exit 1; }
"$python" - "$mails/manifest.json" > "$scratch/expect" <<'EOF' || { echo "FAIL: cannot read the manifest"; exit 1; }
import json, sys
for name, m in sorted(json.load(open(sys.argv[1])).items()):
    kind = "clean" if m.get("clean") else ("control" if m.get("control") else "variant")
    print(name, m["rule"], kind)
EOF

clam=0
if command -v clamscan >/dev/null 2>&1 && [ -n "$vpsc" ] && [ -x "$vpsc" ]; then
  if "$vpsc" export-ndb "$db" -o "$scratch/sigs.ndb" >/dev/null 2>&1; then
    clamscan --no-summary --max-filesize=100M --max-scansize=100M -d "$scratch/sigs.ndb" "$mails" \
      > "$scratch/clam.txt" 2> "$scratch/clam.err"
    clam=1
  fi
fi
[ $clam -eq 1 ] || echo "(clamscan or vpsc missing: no ClamAV comparison)"

want_virus="0 REJECT - Virus detected (EICAR-Test-File)"
failures=0
: > "$scratch/table"
while read -r name rule kind; do
  scan "$mails/$name"
  if [ "$kind" = clean ]; then
    if [ "$answer" = "0 OK - Message is clean" ]; then ours=clean; else ours=found; fi
  else
    if [ "$answer" = "$want_virus" ]; then ours=found; else ours=missed; fi
  fi
  theirs=-
  if [ $clam -eq 1 ]; then
    if grep -q "^$mails/$name: .*FOUND" "$scratch/clam.txt"; then theirs=found; else theirs=missed; fi
  fi
  echo "$rule $kind $ours $theirs" >> "$scratch/table"
  case $kind:$ours in
    clean:clean | control:found | variant:found | handed:*) echo "ok   $name ($kind): $answer" ;;
    *)
      echo "MISS $name ($kind): got \"$answer\""
      failures=$((failures + 1))
      ;;
  esac
done < "$scratch/expect"

echo
echo "rule                      variants  ours  clamav"
"$python" - "$scratch/table" <<'EOF'
import collections, sys
rows = collections.OrderedDict()
for line in open(sys.argv[1]):
    rule, kind, ours, theirs = line.split()
    if kind not in ("variant", "handed"):
        continue
    r = rows.setdefault(rule, [0, 0, 0, theirs != "-"])
    r[0] += 1
    r[1] += ours == "found"
    r[2] += theirs == "found"
total = [0, 0, 0]
for rule, (n, o, c, have) in rows.items():
    print("%-25s %8d %5d %7s" % (rule, n, o, c if have else "-"))
    total = [total[0] + n, total[1] + o, total[2] + c]
print("%-25s %8d %5d %7d" % ("all", *total))
EOF

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all evasion checks passed"
