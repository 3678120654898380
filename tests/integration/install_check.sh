#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks what an integrator
# gets: the library with its links and SONAME, the header, the pkg-config
# file, the programs, the sample database and the manual pages; then builds
# examples/scan.c as plain C with pkg-config's flags (every warning an
# error) and runs it on a composed EICAR test file.
#
#   install_check.sh BUILD_DIR SOURCE_DIR [SANITIZED]
#
# SANITIZED 1: the library was built with the sanitizers, so the example is
# linked with them too.
# Exits 77 (skipped) only when a tool it needs is missing.
set -u
build=${1:?usage: install_check.sh BUILD_DIR SOURCE_DIR}
src=${2:?usage: install_check.sh BUILD_DIR SOURCE_DIR}
sanitize=()
[ "${3:-0}" = 1 ] && sanitize=(-fsanitize=address,undefined)
fail() { echo "FAIL: $*"; exit 1; }
for tool in cmake cc pkg-config readelf; do
  command -v "$tool" >/dev/null 2>&1 || { echo "SKIP: $tool is not installed"; exit 77; }
done
T=$(mktemp -d /tmp/velto_install_XXXXXX)
trap 'rm -rf "$T"' EXIT
p="$T/p"

cmake --install "$build" --prefix "$p" >"$T/install.log" 2>&1 || { cat "$T/install.log"; fail "cmake --install"; }

version=$(sed -n 's/^Version: //p' "$p/lib/pkgconfig/veltoengine.pc")
[ -n "$version" ] || fail "veltoengine.pc names no version"
real="$p/lib/libveltoengine.so.$version"
[ -f "$real" ] && [ ! -L "$real" ] || fail "no library file $real"
[ "$(readlink "$p/lib/libveltoengine.so.4")" = "libveltoengine.so.$version" ] || fail "libveltoengine.so.4 is not a link to the library"
[ "$(readlink "$p/lib/libveltoengine.so")" = "libveltoengine.so.4" ] || fail "libveltoengine.so is not a link to libveltoengine.so.4"
readelf -d "$real" | grep -q 'Library soname: \[libveltoengine.so.4\]' || fail "the SONAME is not libveltoengine.so.4"
[ -L "$build/lib/libveltoengine.so.4" ] || fail "the build tree has no libveltoengine.so.4"
for f in include/veltoengine.h bin/vl_velto bin/vpsc share/velto4/400.vps share/velto4/source/sample/sample.src \
         share/man/man1/vl_velto.1 share/man/man1/vpsc.1 share/doc/velto/scan.c; do
  [ -f "$p/$f" ] || fail "not installed: $f"
done
[ -x "$p/bin/vl_velto" ] && [ -x "$p/bin/vpsc" ] || fail "the programs are not executable"
# Nothing of the test build is installed.
extra=$(find "$p" -type f | grep -E '_test$|/lib/lib(vl|stub)' || true)
[ -z "$extra" ] || fail "test files installed: $extra"

# The example, as an integrator builds it: plain C, strict prototypes,
# every warning an error, pkg-config's flags from the scratch prefix only.
flags=$(PKG_CONFIG_PATH="$p/lib/pkgconfig" PKG_CONFIG_LIBDIR="$p/lib/pkgconfig" pkg-config --cflags --libs veltoengine) \
  || fail "pkg-config does not know veltoengine"
case "$flags" in *"-I$p/include"*) ;; *) fail "pkg-config's flags do not name $p/include: $flags" ;; esac
cc -m32 -std=c11 -Wall -Wextra -Werror -Wstrict-prototypes "${sanitize[@]}" "$src/examples/scan.c" $flags -o "$T/scan" \
  || fail "examples/scan.c does not build against the installed header and library"

# A private database folder (0700) with the installed sample database and
# a composed EICAR file (never kept whole in the source tree).
mkdir -m 700 "$T/data" "$T/tmp"
cp "$p/share/velto4/400.vps" "$T/data/400.vps"
chmod 644 "$T/data/400.vps"
printf '%s%s%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR' '-STANDARD-ANTIVIRUS' '-TEST-FILE!$H+H*' >"$T/eicar.com"
printf 'nothing to see\n' >"$T/clean.txt"
ns=()
if unshare --ipc true 2>/dev/null; then ns=(unshare --ipc); fi
out=$(cd "$T" && VELTO4DIR="$T/data" VELTO4TMPDIR="$T/tmp" LD_LIBRARY_PATH="$p/lib" "${ns[@]}" ./scan eicar.com clean.txt)
rc=$?
echo "$out"
[ $rc -eq 1 ] || fail "scan answered $rc, not 1 (a virus found)"
grep -q 'eicar.com: virus EICAR-Test-File (id ' <<<"$out" || fail "the EICAR name is not printed"
grep -q 'clean.txt: clean$' <<<"$out" || fail "the clean file is not reported clean"
# Without a database it says why.
rm "$T/data/400.vps"
err=$(cd "$T" && VELTO4DIR="$T/data" VELTO4TMPDIR="$T/tmp" LD_LIBRARY_PATH="$p/lib" "${ns[@]}" ./scan eicar.com 2>&1 >/dev/null)
rc=$?
[ $rc -eq 2 ] || fail "scan without a database answered $rc, not 2"
grep -q '^the engine did not start: code 2, not found' <<<"$err" || fail "no reason without a database: $err"


# The administrator's own database (examples/local.src), compiled with the
# installed compiler and the support files installed beside it, then used
# by the installed filter.
mkdir -m 700 "$T/own" "$T/own/data" "$T/own/tmp"
sed 's|\.\./data/modules/null_engine\.c|'"$p"'/share/velto4/source/modules/null_engine.c|' "$src/examples/local.src" >"$T/own/local.src"
"$p/bin/vpsc" build "$T/own/local.src" -o "$T/own/data/400.vps" --support-dir "$p/share/velto4/vpsc" \
  -I "$p/share/velto4/vpsc" >"$T/own/vpsc.log" 2>&1 || { cat "$T/own/vpsc.log"; fail "the local database does not compile"; }
printf 'Subject: local\n\nhere is LOCAL-TEST-SIGNATURE\n' >"$T/own/m.eml"
out=$(cd "$T/own" && VELTO4DIR="$T/own/data" VELTO4TMPDIR="$T/own/tmp" LD_LIBRARY_PATH="$p/lib" "${ns[@]}" \
      "$p/bin/vl_velto" -scan "$T/own/m.eml" 2>/dev/null)
grep -qx '0 REJECT - Virus detected (Local.Test.A)' <<<"$out" || fail "the own signature is not found: $out"
out=$(cd "$T/own" && VELTO4DIR="$T/own/data" VELTO4TMPDIR="$T/own/tmp" LD_LIBRARY_PATH="$p/lib" "${ns[@]}" \
      "$p/bin/vl_velto" -test 2>/dev/null)
[ "$(tail -1 <<<"$out")" = "Velto installed and working :-)" ] || fail "-test with the local database: $out"
echo "the local database works"
