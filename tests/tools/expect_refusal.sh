#!/usr/bin/env bash
# Runs vpsc on a source that it must refuse. The source's first line says
# "# expect: RULE LINE": vpsc must exit non-zero and name the rule, and the
# line unless LINE is 0 (an error of the whole file). "accepted" expects a
# successful build instead.
#   expect_refusal.sh VPSC SOURCE [vpsc options...]
set -u
vpsc=$1 src=$2
shift 2
read -r _ _ rule line < <(head -1 "$src")
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$vpsc" build "$src" -o "$out/400.vps" "$@" 2>"$out/err"
rc=$?
if [ "$rule" = accepted ]; then
  [ $rc -eq 0 ] && exit 0
  echo "expected a successful build:"; cat "$out/err"; exit 1
fi
if [ $rc -eq 0 ]; then
  echo "vpsc accepted $src, expected a refusal [$rule]"; exit 1
fi
if [ -e "$out/400.vps" ]; then
  echo "vpsc left an output file after refusing"; exit 1
fi
want="error \[$rule\]"
[ "$line" != 0 ] && want="$(basename "$src"):$line: $want"
if ! grep -q -- "$want" "$out/err"; then
  echo "expected \"$want\" in:"; cat "$out/err"; exit 1
fi
exit 0
