#!/usr/bin/env bash
# End to end: packed DOS programs scanned by the real program and engine.
# The LZEXE samples are scanned with the sample database plus a pattern of
# their original's code (found in none of the packed files), and programs
# carrying the standard test file, packed with every kind by the test-side
# packer, with the sample database; the test string is in none of them.
# Each scan runs in a working directory of its own inside an IPC namespace
# of its own.
#
#   exec_e2e.sh VL_VELTO ENGINE_LIB_DIR DATABASE SOURCE_DIR VPSC TESTDATA_DIR
#
# Exits 77 (skipped) only when a tool it runs (unshare, timeout, python3) is
# missing; without the public samples only the packed test files are scanned.
set -u

if [ $# -ne 6 ]; then
  echo "usage: $0 VL_VELTO ENGINE_LIB_DIR DATABASE SOURCE_DIR VPSC TESTDATA_DIR" >&2
  exit 2
fi
vl_velto=$(realpath "$1") libdir=$(realpath "$2") db=$(realpath "$3") src=$(realpath "$4") vpsc=$5 testdata=$6
python=/usr/bin/python3

e2e_name=exec_e2e e2e_tools=""
# shellcheck source=e2e_common.sh
source "$src/tests/engine/packers/e2e_common.sh"
[ -x "$vpsc" ] || fail "vpsc is not built ($vpsc)"

runs=0
# scan DBDIR FILE: "vl_velto -scan" of a copy of FILE with the database
# folder DBDIR; sets $answer (the last line of standard output).
scan() {
  runs=$((runs + 1))
  local run=$scratch/run.$runs
  mkdir -p "$run/tmp"
  chmod 700 "$run/tmp"
  cp -R "$1" "$run/data"
  cp "$2" "$run/$(basename "$2")"
  (
    cd "$run" &&
      VELTO4DIR=$run/data VELTO4TMPDIR=$run/tmp LD_LIBRARY_PATH=$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} \
        timeout 120 "${ns[@]}" "$vl_velto" -scan "$run/$(basename "$2")"
  ) > "$run/stdout" 2> "$run/stderr"
  local rc=$?
  answer=$(tail -n 1 "$run/stdout")
  [ $rc -eq 0 ] || answer="(exit $rc) $answer"
}

failures=0
expect() { # DBDIR FILE ANSWER
  scan "$1" "$2"
  if [ "$answer" = "$3" ]; then
    echo "ok   $(basename "$2"): $answer"
  else
    echo "FAIL $(basename "$2"): \"$answer\", wanted \"$3\""
    failures=$((failures + 1))
  fi
}

expect "$(dirname "$db")" "$files/eicar.com" "0 REJECT - Virus detected (EICAR-Test-File)"

# The original's code at offset 0x100 of lzexe-clear.bin.
code="8C CA 2E 89 16 D6 02 B4 30 CD 21 8B 2E 02 00 8B"
samples=$testdata/exe/gamecompjs
if [ -d "$samples" ]; then
  mkdir "$scratch/lzexe_db"
  { cat "$src/data/sample/sample.src"; echo "pattern 2 0x03 0 VlTest.Lzexe.A $code"; } > "$scratch/lzexe.src"
  "$vpsc" build "$scratch/lzexe.src" -o "$scratch/lzexe_db/400.vps" --base-dir "$src/data/sample" > /dev/null ||
    fail "vpsc build of the LZEXE database"
  for f in "$samples"/lzexe-*.bin; do
    if "$python" -c 'import sys; sys.exit(bytes.fromhex(sys.argv[2]) in open(sys.argv[1], "rb").read())' \
      "$f" "${code// /}"; then :; else
      fail "$(basename "$f") holds the original's code itself"
    fi
    expect "$scratch/lzexe_db" "$f" "0 REJECT - Virus detected (VlTest.Lzexe.A)"
  done
else
  echo "(no public samples in $testdata: the LZEXE samples are not scanned)"
fi

"$python" "$src/tests/fixtures/mkexe.py" all "$scratch/packed" --payload "$files/eicar.com" || fail "mkexe.py"
for f in "$scratch"/packed/kind[1-6]*.bin; do
  if grep -q "EICAR-STANDARD-ANTIVIRUS" "$f"; then
    fail "$(basename "$f") holds the test string itself"
  fi
  expect "$(dirname "$db")" "$f" "0 REJECT - Virus detected (EICAR-Test-File)"
done

[ $failures -eq 0 ] || { echo "$failures scan(s) failed"; exit 1; }
echo "all $runs scans as wanted"
