#!/usr/bin/env bash
# The engine with the test-only unpacker, driven through vlprobe as the
# filter drives the real one: transcripts over the containers of
# tests/fixtures/make.py (members that announce sizes they do not hold, fail
# or throw), a packed program followed by a plain object, repeated scans
# against descriptor and mapping counts, and the release engine's export list
# against nm(1). Every probe runs in an IPC namespace of its own; after each
# one no temporary member file is left.
#
# Environment (set by ctest): VLPROBE, HOOK_ENGINE, RELEASE_ENGINE, SCAN_DB,
# SOURCE_DIR, SANITIZED (1 in the sanitizer build).
set -u
export LC_ALL=C
PY=/usr/bin/python3
expected=$SOURCE_DIR/tests/expected

if ! unshare --ipc true 2>/dev/null; then
    echo "SKIP: no IPC namespace of our own (unshare needs root)"
    exit 77
fi

root=$(realpath "$(mktemp -d /tmp/vlhooks-XXXXXX)")
trap 'rm -rf "$root"' EXIT
d=$root/d
tmp=$root/tmp
mkdir -p "$tmp" && chmod 1777 "$tmp"
"$PY" "$SOURCE_DIR/tests/fixtures/make.py" "$d" || exit 1

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# probe ENGINE ARGS...: the transcript with the fixture folder written as $d.
probe() {
    local engine=$1
    shift
    unshare --ipc "$VLPROBE" --lib "$engine" --dir "$SCAN_DB" --tmp "$tmp" "$@" 2>&1 | sed "s|$d|\$d|g"
    local left=("$tmp"/_velto4_/unp*)
    [ ! -e "${left[0]}" ] || fail "${#left[@]} temporary member files left after: $*"
}

# same NAME EXPECTED ACTUAL
same() {
    if [ "$2" != "$3" ]; then
        fail "$1"
        diff <(printf '%s\n' "$2") <(printf '%s\n' "$3")
    fi
}

# No fixture holds the marker raw: only the plain object does.
for f in "$d"/*.tc; do
    [ "$(grep -c VLTEST-MARKER "$f")" = 0 ] || fail "raw marker in $f"
done

outer=$(cat "$expected/outer.tc.txt")

# --- Transcripts: name | probe arguments | expected transcript ------------------------------
cases=(
"outer|--mask 0x2 scan $d/outer.tc|$outer"
"outer at depth 1: the inner archive is unmonitorable, then a plain object|--mask 0x2 --depth 1 scan $d/outer.tc|$(grep -v '/inner.tc/' <<<"$outer" | sed 's|^1 0 - \$d/outer.tc/inner.tc$|1 42056 - $d/outer.tc/inner.tc\n&|')"
"missing target|--mask 0x2 scan $d/missing|rc=20"
"member announcing 4,000,000,000 bytes|--mask 0x2 scan $d/bomb.tc|1 42056 - \$d/bomb.tc/big
1 0 - \$d/bomb.tc/m.bin
0 0 VlTest.Scan.Marker \$d/bomb.tc/m.bin
1 0 - \$d/bomb.tc
0 0 - \$d/bomb.tc
rc=0"
"a packed program's find does not silence the next object|--mask 0x8002 scan $d/packed.tc $d/marker.bin|1 0 - \$d/packed.tc/[Exec]
0 0 VlTest.Scan.Marker \$d/packed.tc/[Exec]
1 0 - \$d/packed.tc
0 0 - \$d/packed.tc
rc=0
1 0 - \$d/marker.bin
0 0 VlTest.Scan.Marker \$d/marker.bin
rc=0"
"packed program twice in one handle|--mask 0x8002 scan $d/packed.tc $d/packed.tc|$(for _ in 1 2; do printf '%s\n' "1 0 - \$d/packed.tc/[Exec]" "0 0 VlTest.Scan.Marker \$d/packed.tc/[Exec]" "1 0 - \$d/packed.tc" "0 0 - \$d/packed.tc" "rc=0"; done)"
"packed program without its unpacker is a plain object|--mask 0x2 scan $d/packed.tc|1 0 - \$d/packed.tc
0 0 - \$d/packed.tc
rc=0"
"members that throw; the next sibling gets the full depth|--mask 0x2 --depth 4 scan $d/throw.tc|1 0 - \$d/throw.tc/x.tc/ok.bin
0 0 - \$d/throw.tc/x.tc/ok.bin
1 42003 - \$d/throw.tc/x.tc
1 42003 - \$d/throw.tc/n.tc
1 0 - \$d/throw.tc/chain.tc/l1.tc/l2.tc/deep.bin
0 0 VlTest.Scan.Marker \$d/throw.tc/chain.tc/l1.tc/l2.tc/deep.bin
1 0 - \$d/throw.tc/chain.tc/l1.tc/l2.tc
0 0 - \$d/throw.tc/chain.tc/l1.tc/l2.tc
1 0 - \$d/throw.tc/chain.tc/l1.tc
0 0 - \$d/throw.tc/chain.tc/l1.tc
1 0 - \$d/throw.tc/chain.tc
0 0 - \$d/throw.tc/chain.tc
1 0 - \$d/throw.tc
0 0 - \$d/throw.tc
rc=0"
"one level less: the deepest archive is unmonitorable, then a plain object|--mask 0x2 --depth 3 scan $d/throw.tc|1 0 - \$d/throw.tc/x.tc/ok.bin
0 0 - \$d/throw.tc/x.tc/ok.bin
1 42003 - \$d/throw.tc/x.tc
1 42003 - \$d/throw.tc/n.tc
1 42056 - \$d/throw.tc/chain.tc/l1.tc/l2.tc
1 0 - \$d/throw.tc/chain.tc/l1.tc/l2.tc
0 0 - \$d/throw.tc/chain.tc/l1.tc/l2.tc
1 0 - \$d/throw.tc/chain.tc/l1.tc
0 0 - \$d/throw.tc/chain.tc/l1.tc
1 0 - \$d/throw.tc/chain.tc
0 0 - \$d/throw.tc/chain.tc
1 0 - \$d/throw.tc
0 0 - \$d/throw.tc
rc=0"
"cut and garbage containers end their listing|--mask 0x2 scan $d/cut.tc $d/garbage.tc|1 0 - \$d/cut.tc/whole.bin
0 0 - \$d/cut.tc/whole.bin
1 22 - \$d/cut.tc/cut.bin
1 0 - \$d/cut.tc
0 0 - \$d/cut.tc
rc=0
1 22 - \$d/garbage.tc/
1 0 - \$d/garbage.tc
0 0 - \$d/garbage.tc
rc=0"
"the release engine has no test unpacker|--mask 0x8002 scan $d/outer.tc|1 0 - \$d/outer.tc
0 0 - \$d/outer.tc
rc=0"
)
for c in "${cases[@]}"; do
    name=${c%%|*}
    rest=${c#*|}
    args=${rest%%|*}
    want=${rest#*|}
    engine=$HOOK_ENGINE
    case $name in *"release engine"*) engine=$RELEASE_ENGINE ;; esac
    # shellcheck disable=SC2086 # the arguments are words
    same "$name" "$want" "$(probe "$engine" $args)"
done

# --- Members in memory: one release for every acquire, also when a member throws -----------
for target in throw.tc outer.tc bomb.tc; do
    out=$(probe "$HOOK_ENGINE" --mask 0x2 --depth 4 --memcb scan "$d/$target")
    counts=$(tail -n 1 <<<"$out")
    if [[ $counts =~ ^memcb\ acquire=([0-9]+)\ release=([0-9]+)$ ]]; then
        [ "${BASH_REMATCH[1]}" = "${BASH_REMATCH[2]}" ] || fail "memcb $target: $counts"
    else
        fail "memcb $target: no counts in: $out"
    fi
    # The transcript is the one with temporary files.
    same "memcb $target transcript" "$(probe "$HOOK_ENGINE" --mask 0x2 --depth 4 scan "$d/$target")" \
        "$(head -n -1 <<<"$out")"
done
[ "$(probe "$HOOK_ENGINE" --mask 0x2 --memcb scan "$d/throw.tc" | tail -n 1)" != "memcb acquire=0 release=0" ] ||
    fail "memcb: no member went into memory"

# --- A thousand scans of one handle keep descriptors and mappings ----------------------------
out=$(probe "$HOOK_ENGINE" --mask 0x2 --repeat 1000 scan "$d/outer.tc")
same "repeat: first transcript" "$outer" "$(head -n -1 <<<"$out")"
if [[ $(tail -n 1 <<<"$out") =~ ^fds\ before=([0-9]+)\ after=([0-9]+)\ maps\ before=([0-9]+)\ after=([0-9]+)$ ]]; then
    [ "${BASH_REMATCH[1]}" = "${BASH_REMATCH[2]}" ] || fail "repeat: descriptors ${BASH_REMATCH[1]} -> ${BASH_REMATCH[2]}"
    # The sanitizer's own allocator maps regions as the heap grows.
    if [ "${SANITIZED:-0}" != 1 ]; then
        [ "${BASH_REMATCH[3]}" = "${BASH_REMATCH[4]}" ] || fail "repeat: mappings ${BASH_REMATCH[3]} -> ${BASH_REMATCH[4]}"
    fi
else
    fail "repeat: no counts in: $(tail -n 1 <<<"$out")"
fi

# --- Export lists: the release engine's is exactly the expected one, and the test
# engine exports nothing more; only the test engine holds the test unpacker ----------------
exports() { nm -D --defined-only "$1" | awk '$2=="T"{print $3}' | sort; }
same "release exports" "$(cat "$expected/exports.txt")" "$(exports "$RELEASE_ENGINE")"
same "test engine exports" "$(cat "$expected/exports.txt")" "$(exports "$HOOK_ENGINE")"
[ "$(grep -c 'test member: extraction throws' "$RELEASE_ENGINE")" = 0 ] || fail "the release engine holds the test unpacker"
[ "$(grep -c 'test member: extraction throws' "$HOOK_ENGINE")" != 0 ] || fail "the test engine lacks the test unpacker"

if [ "$failures" != 0 ]; then
    echo "$failures failures"
    exit 1
fi
echo "all passed"
