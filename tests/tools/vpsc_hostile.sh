#!/usr/bin/env bash
# The compiler against files that are not regular files: every statement
# that names a file (and the source itself) is given a directory, /dev/zero,
# a FIFO with no writer, a link to /dev/zero and a sparse file above the
# size limit, all made here. Each must end within seconds in exit 1 with
# "SOURCE:LINE: error [RULE]: " and the file's name, and leave no database
# behind; a timeout (a hang) or a signal (a core dump) fails. The same
# source naming a good file builds, so that each refusal is the file's.
#   vpsc_hostile.sh VPSC SOURCE_DIR
set -u
vpsc=$1 top=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0 checked=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

mkdir "$work/dir"
mkfifo "$work/fifo"
ln -s /dev/zero "$work/zero-link"
truncate -s $((64 * 1024 * 1024 + 1)) "$work/huge"
printf 'notes\n' > "$work/notes.txt"
printf '\xc3' > "$work/ret.bin"
"$vpsc" module "$top/data/modules/test_engine.c" -o "$work/engine.img" || { echo "cannot build a module image"; exit 1; }

# name|RULE|RULE for a file above the limit|source with @ where the file
# goes (the file's line is the last)
base="pattern 1 3 0 T.A 01 02 03 04
module engine c $top/data/modules/test_engine.c"
cases=(
"datafile|file|body-size|$base
datafile notes.txt @"
"module c|module-build|module-build|pattern 1 3 0 T.A 01 02 03 04
module engine c @"
"module image|file|body-size|pattern 1 3 0 T.A 01 02 03 04
module engine image @"
"routine code bin|file|body-size|$base
routine A
  name 0x02 0 T.Poly
  code bin @"
"routine code nasm|poly-code|poly-code|$base
routine A
  name 0x02 0 T.Poly
  code nasm @"
"routine code as|poly-code|poly-code|$base
routine B
  name 0x02 0 T.Poly
  code as @"
"routine data file|file|body-size|$base
routine A
  name 0x02 0 T.Poly
  code bin $work/ret.bin
  data file @"
)
good_for() {
  case $1 in
  datafile) echo "$work/notes.txt" ;;
  "module c") echo "$top/data/modules/test_engine.c" ;;
  "module image") echo "$work/engine.img" ;;
  "routine code nasm") echo "$top/data/poly/entry_marker.asm" ;;
  "routine code as") echo "$top/data/poly/head_marker.s" ;;
  *) echo "$work/ret.bin" ;;
  esac
}
# A routine block needs its end, after the line that names the file.
finish() { case $1 in routine*) echo "end" ;; esac; }

run() {  # run SOURCE: sets rc and err
  rm -f "$work/out.vps"
  timeout 30 "$vpsc" build "$1" -o "$work/out.vps" >"$work/stdout" 2>"$work/err"
  rc=$?
}

for c in "${cases[@]}"; do
  IFS='|' read -r what rule bigrule _ <<<"$c"
  text=${c#*|*|*|}
  line=$(printf '%s\n' "$text" | wc -l)
  good=$(good_for "$what")
  { printf '%s\n' "${text//@/$good}"; finish "$what"; } > "$work/good.src"
  run "$work/good.src"
  if [ $rc -ne 0 ]; then
    fail "$what: the source naming a good file was refused: $(cat "$work/err")"
    continue
  fi
  for bad in "$work/dir" /dev/zero "$work/fifo" "$work/zero-link" "$work/huge"; do
    checked=$((checked + 1))
    { printf '%s\n' "${text//@/$bad}"; finish "$what"; } > "$work/bad.src"
    run "$work/bad.src"
    want="bad.src:$line: error [$rule]: $bad"
    [ "$bad" = "$work/huge" ] && want="bad.src:$line: error [$bigrule]: $bad"
    if [ $rc -eq 124 ]; then
      fail "$what naming $bad: no answer within 30 s"
    elif [ $rc -ne 1 ]; then
      fail "$what naming $bad: exit $rc, expected 1"
    elif ! grep -qF -- "$want" "$work/err"; then
      fail "$what naming $bad: expected \"$want\" in: $(cat "$work/err")"
    elif [ -e "$work/out.vps" ]; then
      fail "$what naming $bad: a database was written"
    fi
  done
done

# The source itself.
for bad in "$work/dir" /dev/zero "$work/fifo" "$work/zero-link" "$work/huge"; do
  checked=$((checked + 1))
  run "$bad"
  want="$bad: error [source-open]: $bad"
  if [ $rc -ne 1 ]; then
    fail "the source $bad: exit $rc, expected 1"
  elif ! grep -qF -- "$want" "$work/err"; then
    fail "the source $bad: expected \"$want\" in: $(cat "$work/err")"
  fi
done

echo "$checked files that are not regular or too large checked, $failures failures"
[ $failures -eq 0 ]
