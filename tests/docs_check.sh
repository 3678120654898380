#!/usr/bin/env bash
# The manual pages render without a warning, and they and the README name
# every setting of vl_velto.ini (the program's own key list) and every
# environment variable the filter and the engine read.
#
#   docs_check.sh SOURCE_DIR
#
# Exits 77 (skipped) only when groff or man is missing.
set -u
src=${1:?usage: docs_check.sh SOURCE_DIR}
for tool in groff man; do
  command -v "$tool" >/dev/null 2>&1 || { echo "SKIP: $tool is not installed"; exit 77; }
done
cd "$src" || exit 2
status=0
fail() { echo "FAIL: $*"; status=1; }
for page in docs/vl_velto.1 docs/vpsc.1; do
  warnings=$(groff -man -Tutf8 -ww "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$page: groff warns: $warnings"
done
man -l docs/vl_velto.1 2>/dev/null | grep -q VIRUS_BLOCK_FAILURES || fail "man -l docs/vl_velto.1 does not show VIRUS_BLOCK_FAILURES"
# The keys, from the list the program reads them by.
keys=$(sed -n '/ini_list\[INI_KEYS + 1\] = {/,/nullptr/p' filter/config.cpp | grep -o '^ *"[A-Z_]*"' | tr -d ' "')
[ "$(wc -w <<<"$keys")" -ge 14 ] || fail "the key list was not found in filter/config.cpp"
# The environment, from the sources.
envs=$(grep -rhoE '"VELTO4[A-Z]+"' filter engine | tr -d '"' | sort -u)
[ -n "$envs" ] || fail "no VELTO4 variables found in the sources"
rendered=$(man -l docs/vl_velto.1 2>/dev/null)
for name in $keys $envs; do
  grep -q "$name" <<<"$rendered" || fail "docs/vl_velto.1 does not describe $name"
  grep -q "$name" README.md || fail "README.md does not describe $name"
done
[ $status -eq 0 ] && echo "manual pages clean; $(wc -w <<<"$keys $envs") settings and variables documented"
exit $status
