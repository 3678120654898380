# Shared by the end-to-end scripts that scan one file per run (sourced
# after e2e_common.sh, not run): scan, show_run, note_fail and check, and a
# first scan of eicar.com that ends the script when the engine cannot scan.
# Sets: runs, run, answer and failures.

runs=0
# scan FILE: runs "vl_velto -scan $PWD/FILE" in a fresh working directory
# (run.N, holding a copy of FILE); sets $run and $answer (the last line of
# standard output). Fails the test when the program times out or leaves
# anything in the engine's temporary folder.
scan() {
  runs=$((runs + 1))
  run=$scratch/run.$runs
  mkdir -p "$run/tmp" "$run/velto"
  chmod 700 "$run/tmp"
  cp -R "$(dirname "$db")" "$run/data"
  cp "$files/$1" "$run/$1"
  (
    cd "$run" &&
      VELTO4DIR=$run/data VELTO4TMPDIR=$run/tmp LD_LIBRARY_PATH=$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} \
        timeout 120 "${ns[@]}" "$vl_velto" -scan "$PWD/$1"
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

scan eicar.com
case $answer in
  "0 REJECT - Virus detected"*) ;;
  *)
    echo "FAIL: the engine cannot scan: vl_velto -scan eicar.com answered \"$answer\""
    show_run
    exit 1
    ;;
esac

failures=0
note_fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}
check() { # FILE EXPECTED-ANSWER
  scan "$1"
  if [ "$answer" = "$2" ]; then
    echo "ok   $1: $answer"
  else
    note_fail "$1: expected \"$2\", got \"$answer\""
    show_run
  fi
}
