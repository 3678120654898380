#!/usr/bin/env bash
# The sources of the engine, the common library, the filter and the tools
# are laid out as their .clang-format files describe, so a change shows only
# what it changes.
#
#   style_check.sh SOURCE_DIR
#
# Exits 77 (skipped) only when clang-format is missing.
set -u
src=${1:?usage: style_check.sh SOURCE_DIR}
if ! command -v clang-format >/dev/null 2>&1; then
  echo "SKIP: clang-format is not installed"
  exit 77
fi
cd "$src" || exit 2
mapfile -t files < <(find engine common filter tools include -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) | sort)
if [ ${#files[@]} -eq 0 ]; then
  echo "FAIL: no sources found below $src"
  exit 1
fi
out=$(clang-format --dry-run "${files[@]}" 2>&1)
if [ -n "$out" ]; then
  echo "FAIL: these places are not laid out as .clang-format says (run clang-format -i on the files):"
  printf '%s\n' "$out" | grep 'warning:' | head -40
  exit 1
fi
echo "all ${#files[@]} sources are laid out as .clang-format says"
