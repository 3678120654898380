#!/usr/bin/env bash
# The engine's layers run downhill: the platform layer names nothing of the
# core, its OS layer (os_*) nothing of the platform files above it, the core
# includes no unpacker header, and the library holds no weak symbol of its
# own (a weak hook whose definition changed its signature would silently
# keep the fallback). Weak symbols that the toolchain and the C++ standard
# library's templates bring are expected.
#
#   layer_check.sh SOURCE_DIR ENGINE_LIBRARY
#
# Exits 77 (skipped) only when nm is missing.
set -u

if [ $# -ne 2 ]; then
  echo "usage: $0 SOURCE_DIR ENGINE_LIBRARY" >&2
  exit 2
fi
src=$1 lib=$2
status=0

# check WHAT COMMAND...: fails the test when the command prints anything
# or cannot run (grep's status 2).
check() {
  local what=$1
  shift
  local out rc
  out=$("$@" 2>&1)
  rc=$?
  if [ -n "$out" ] || [ $rc -gt 1 ]; then
    echo "FAIL: $what"
    printf '%s\n' "$out" | sed 's/^/  /'
    status=1
  fi
}

cd "$src" || exit 1
check "the platform layer names the core" \
  grep -rn 'engine/core\|core/' engine/platform --include=*.cpp --include=*.h
check "the core includes an unpacker header" \
  grep -rn 'pack_[a-z]*\.h' engine/core
# The OS layer is handed the temporary directory and the key file's folder
# at attach: it includes nothing of the paths, globals or life cycle above it.
check "the OS layer includes a header above it" \
  grep -n '#include "vl_\(path\|globals\|library\|lock\|match\|thread_registry\|checksum\|base64\)\.h"' \
  engine/platform/os_file.cpp engine/platform/os_file.h engine/platform/os_shm.cpp engine/platform/os_shm.h \
  engine/platform/os_sync.cpp engine/platform/os_sync.h engine/platform/os_named_event.cpp

command -v nm >/dev/null 2>&1 || { echo "SKIPPED: nm is not installed"; exit 77; }
[ -f "$lib" ] || { echo "FAIL: the engine is not built ($lib)"; exit 1; }
# Toolchain and sanitizer-runtime names, and instantiations of std:: and
# __gnu_cxx:: templates (functions, local statics, vtables, guards).
expected='^(__gmon_start__|_ITM_[A-Za-z]+|__cxa_finalize|__cxa_pure_virtual|_Jv_RegisterClasses|__(asan|ubsan|lsan|sanitizer)_[A-Za-z0-9_]+)(@.*)?$|^_Z(GV|T[VIST])?Z?N?K?(St|9__gnu_cxx)'
weak_of_ours() {
  nm "$lib" | awk '$(NF-1) ~ /^[wWvV]$/ { print $NF }' | grep -Ev "$expected"
}
check "the library holds weak symbols of its own" weak_of_ours

[ $status -eq 0 ] && echo "layers run downhill"
exit $status
