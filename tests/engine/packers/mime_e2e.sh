#!/usr/bin/env bash
# End to end: the generated test mails (mkmail.py: well-formed mails, odd
# parameter forms, unclosed nested multiparts, long lines, uuencoded and
# BinHex blocks in text, a 300 KiB header, archives that start with a mail)
# scanned by the real program and engine with a database that knows the
# standard test file. Every mail that carries the test file must be
# rejected, the big-header mail must be answered "Warning - Unmonitorable
# content", and a clean mail must pass. Each scan runs in a working
# directory of its own, with VELTO4DIR on a copy of the database folder and
# VELTO4TMPDIR on a fresh folder, inside an IPC namespace of its own so that
# tests running side by side never meet on System V keys.
#
#   mime_e2e.sh VL_VELTO ENGINE_LIB_DIR DATABASE SOURCE_DIR
#
# Fails first of all when the engine cannot scan: when the plain test file
# composed here is not answered "Virus detected". Exits 77 (skipped) only
# when a tool it runs (unshare, timeout, python3) is missing.
set -u

if [ $# -ne 4 ]; then
  echo "usage: $0 VL_VELTO ENGINE_LIB_DIR DATABASE SOURCE_DIR" >&2
  exit 2
fi
vl_velto=$(realpath "$1") libdir=$(realpath "$2") db=$(realpath "$3") src=$(realpath "$4")
python=/usr/bin/python3

e2e_name=mime_e2e e2e_tools=""
# shellcheck source=e2e_common.sh
source "$(dirname "$0")/e2e_common.sh"

runs=0
# scan FILE: runs "vl_velto -scan $PWD/FILE" in a fresh working directory
# (run.N, holding a copy of FILE); sets $run and $answer (the last line of
# standard output). The answer notes a time-out, a non-zero exit and
# anything left in the engine's temporary folder.
scan() {
  runs=$((runs + 1))
  run=$scratch/run.$runs
  mkdir -p "$run/tmp" "$run/velto"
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
  if [ $rc -ne 0 ]; then
    answer="(exit $rc) $answer"
  fi
  if [ -d "$run/tmp/_velto4_" ] && [ -n "$(ls -A "$run/tmp/_velto4_")" ]; then
    answer="$answer [left in _velto4_: $(ls -A "$run/tmp/_velto4_" | tr '\n' ' ')]"
  fi
}

# The program's outputs of a failed run.
show_run() {
  echo "  --- stdout"; sed 's/^/  /' "$run/stdout"
  echo "  --- stderr"; sed 's/^/  /' "$run/stderr"
  if [ -f "$run/vl_velto.log" ]; then
    echo "  --- vl_velto.log (end)"; tail -n 20 "$run/vl_velto.log" | sed 's/^/  /'
  fi
}

scan "$files/eicar.com"
case $answer in
  "0 REJECT - Virus detected"*) ;;
  *)
    echo "FAIL: the engine cannot scan: vl_velto -scan eicar.com answered \"$answer\""
    show_run
    exit 1
    ;;
esac

mails=$scratch/D
"$python" "$src/tests/engine/packers/mime/mkmail.py" "$mails" || { echo "FAIL: mkmail.py failed"; exit 1; }
# What each file must give, from the generator's manifest: "virus" when it
# carries the test file, "unmonitorable" for a limit of the message, "any"
# for the rest (an archive whose unpacker is not built yet).
"$python" - "$mails/manifest.json" > "$scratch/expect" <<'EOF' || { echo "FAIL: cannot read the manifest"; exit 1; }
import json, sys
for name, want in sorted(json.load(open(sys.argv[1])).items()):
    if want.get("code") == 42056:
        print(name, "unmonitorable")
    elif want.get("payloads"):
        print(name, "virus")
    else:
        print(name, "any")
EOF
printf 'From: a@example.org\nTo: b@example.org\nSubject: hello\nMIME-Version: 1.0\nContent-Type: text/plain\n\nnothing to see here\n' > "$files/clean.eml"

failures=0
checked=0
while read -r name want; do
  scan "$mails/$name"
  checked=$((checked + 1))
  case $want in
    virus) pass=0; case $answer in "0 REJECT"*) pass=1 ;; esac ;;
    unmonitorable) pass=0; [ "$answer" = "0 REJECT - Warning - Unmonitorable content" ] && pass=1 ;;
    *) pass=0; case $answer in "0 "*) pass=1 ;; esac ;;
  esac
  if [ $pass -eq 1 ]; then
    echo "ok   $name ($want): $answer"
    [ "$want" = any ] && echo "     (no payload is expected from $name until the unpacker of its format is built)"
  else
    echo "MISS $name ($want): got \"$answer\""
    show_run
    failures=$((failures + 1))
  fi
done < "$scratch/expect"

scan "$files/clean.eml"
if [ "$answer" = "0 OK - Message is clean" ]; then
  echo "ok   clean.eml: $answer"
else
  echo "FAIL clean.eml: expected \"0 OK - Message is clean\", got \"$answer\""
  show_run
  failures=$((failures + 1))
fi

if [ "$checked" -lt 20 ]; then
  echo "FAIL: only $checked generated files were scanned"
  failures=$((failures + 1))
fi
if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all end-to-end MIME checks passed ($checked generated files)"
