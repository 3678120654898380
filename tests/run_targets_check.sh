#!/usr/bin/env bash
# scripts/run builds a tree configured without the tests: such a tree has
# fewer than 40 targets, among them every one scripts/run asks for.
#
#   run_targets_check.sh SOURCE_DIR CMAKE
set -u
src=${1:?usage: run_targets_check.sh SOURCE_DIR CMAKE}
cmake=${2:-cmake}
T=$(mktemp -d /tmp/velto_runtargets_XXXXXX)
trap 'rm -rf "$T"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
"$cmake" -S "$src" -B "$T" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Release -DVELTO_TESTS=OFF >"$T.log" 2>&1 \
  || { cat "$T.log"; rm -f "$T.log"; fail "the tree without tests does not configure"; }
rm -f "$T.log"
meta='^(all|clean|depend|edit_cache|install|install/local|install/strip|list_install_components|rebuild_cache|test)$'
targets=$("$cmake" --build "$T" --target help | sed -n 's/^\.\.\. \([^ ]*\).*/\1/p' | grep -vE '\.(o|i|s)$' \
          | grep -vE "$meta")
n=$(wc -l <<<"$targets")
[ "$n" -lt 40 ] || fail "$n targets without the tests: $(tr '\n' ' ' <<<"$targets")"
wanted=$(sed -n 's/.*--target \(.*\)$/\1/p' "$src/scripts/run")
[ -n "$wanted" ] || fail "scripts/run names no --target"
for t in $wanted; do
  grep -qx "$t" <<<"$targets" || fail "scripts/run asks for $t, which the tree without tests lacks"
done
echo "$n targets without the tests; scripts/run builds: $wanted"
