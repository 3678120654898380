#!/usr/bin/env bash
# System calls of the layer seen through strace: no umask, exclusive
# no-follow creation with mode 0600 for temporary files, fchmod only on what
# the call created, and OsCopyFile's 65536-byte chunks.
set -euo pipefail
VLPLAT=${1:?usage: strace.sh VLPLAT}
PY=/usr/bin/python3
for tool in strace "$PY"; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
strace -o /dev/null true 2>/dev/null || { echo "SKIP: strace cannot trace here"; exit 77; }

# LeakSanitizer cannot run under ptrace; a sanitizer build runs traced
# without it.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export VELTO4TMPDIR="$work/t"
mkdir "$VELTO4TMPDIR"
fail=0
trace() {  # trace LOG CALLS VLPLAT-ARGS...
  local log=$1 calls=$2; shift 2
  strace -f -qq -e trace="$calls" -o "$log" "$VLPLAT" "$@" >/dev/null
}

# Checks one log: no umask; every fchmod follows, on the same descriptor, an
# open that created the file exclusively or the open of a directory that
# mkdir made just before; the named opens (regex) carry the named flags and
# mode.
verify() {  # verify LOG WHAT PATH-REGEX FLAGS MODE
  "$PY" - "$@" <<'PYEOF' || fail=1
import re, sys
log, what, path_re, flags, mode = sys.argv[1:6]
lines = [l.split(None, 1)[1] if re.match(r'^\d+ ', l) else l for l in open(log)]
ok = True
def bad(msg):
    global ok
    ok = False
    print("FAIL %s: %s" % (what, msg))
created = set()
made_dir = False
seen = False
for l in lines:
    if l.startswith('umask('):
        bad('umask called: ' + l.strip())
    m = re.match(r'mkdir\("([^"]*)", \S+\)\s+= 0', l)
    if m:
        made_dir = True
    m = re.match(r'openat\(AT_FDCWD, "([^"]*)", ([A-Z_|]+)(?:, (0\d+))?\)\s+= (-?\d+)', l)
    if m:
        path, fl, md, fd = m.group(1), m.group(2).split('|'), m.group(3), int(m.group(4))
        if fd >= 0 and 'O_CREAT' in fl and 'O_EXCL' in fl:
            created.add(fd)
        if fd >= 0 and 'O_DIRECTORY' in fl and made_dir:
            if 'O_NOFOLLOW' not in fl:
                bad('directory reopened without O_NOFOLLOW: ' + l.strip())
            created.add(fd)
        if re.search(path_re, path) and 'O_CREAT' in fl:
            seen = True
            for f in flags.split('|'):
                if f not in fl:
                    bad('%s lacks %s: %s' % (path, f, l.strip()))
            if md != mode:
                bad('%s created with mode %s, not %s' % (path, md, mode))
    m = re.match(r'fchmod\((\d+), (0\d+)\)', l)
    if m and int(m.group(1)) not in created:
        bad('fchmod of a descriptor this call did not create: ' + l.strip())
if path_re != '-' and not seen:
    bad('no creating open of ' + path_re)
sys.exit(0 if ok else 1)
PYEOF
}

trace mk.log openat,fchmod,umask,mkdir,getrandom mktemp
verify mk.log "temporary file" '/unp[0-9]+$' 'O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC' 0600
grep -q '^[0-9]* *getrandom(' mk.log || grep -q '^getrandom(' mk.log || { echo "FAIL no getrandom for a temporary name"; fail=1; }
grep -q 'fchmod(' mk.log || { echo "FAIL temporary file mode not set explicitly"; fail=1; }

trace new.log openat,fchmod,umask,mkdir open new 2
verify new.log "new file" '^new$' 'O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC|O_NOCTTY' 0664
grep -q 'fchmod(.*0664)' new.log || { echo "FAIL created file not given 0664"; fail=1; }

echo keep >old; chmod 600 old
trace old.log openat,fchmod,umask,mkdir open old 2
verify old.log "existing file" '^old$' 'O_CREAT|O_EXCL' 0664
if grep -q 'fchmod(' old.log; then echo "FAIL an existing file was re-moded"; fail=1; fi

trace rd.log openat,fchmod,umask open old 1
verify rd.log "read open" '-' '' ''
grep -q '"old", O_RDONLY|.*O_NONBLOCK' rd.log || { echo "FAIL read open without O_NONBLOCK"; fail=1; }

trace dir.log openat,fchmod,umask,mkdir mkdir dd 1777
verify dir.log "directory" '-' '' ''
grep -q 'fchmod(.*01777)' dir.log || { echo "FAIL directory mode not set"; fail=1; }

mkdir exists
trace direx.log openat,fchmod,umask,mkdir mkdir exists 777 2>/dev/null || true
if grep -q 'fchmod(' direx.log; then echo "FAIL an existing directory was re-moded"; fail=1; fi

# 200000 bytes: three chunks of 65536 and one of 3392, read and written.
head -c 200000 /dev/urandom >src
trace cp.log read,write copy src dst
cmp -s src dst || { echo "FAIL copy differs"; fail=1; }
chunks=$(sed -E 's/^[0-9]+ +//' cp.log | { grep -aE '^(read|write)\([0-9]+, .*, [0-9]+\) = [0-9]+$' || true; } | sed -E 's/^(read|write)\(([0-9]+),.*, ([0-9]+)\) = ([0-9]+)$/\1:\3:\4/' |
         awk -F: '$2 == 65536 || $2 == 3392' | xargs)
want="read:65536:65536 write:65536:65536 read:65536:65536 write:65536:65536 read:65536:65536 write:65536:65536 read:3392:3392 write:3392:3392"
[ "$chunks" = "$want" ] || { echo "FAIL copy chunks: '$chunks'"; fail=1; }

[ "$fail" -eq 0 ] && echo "strace: all as expected"
exit "$fail"
