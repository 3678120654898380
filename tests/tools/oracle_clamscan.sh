#!/usr/bin/env bash
# Found / not found per file: vpsmatch against clamscan on the same
# signatures (vpsc export-ndb), offline, with the database alone.
#
# usage: oracle_clamscan.sh FILES [VPSC [VPSMATCH]]
#
# A rule-obeying random set (set 1 with wildcards, set 2 exact, kind 0x03,
# no 0x90 anywhere) is compiled by vpsc; FILES random data files without
# 0x90 get none, one or two planted patterns (wildcards filled with random
# bytes). Exit 77 when clamscan is not installed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
count=${1:?usage: oracle_clamscan.sh FILES [VPSC [VPSMATCH]]}
vpsc=${2:-$root/build/bin/vpsc}
vpsmatch=${3:-$root/build/bin/vpsmatch}
python=/usr/bin/python3
[ -x "$python" ] || python=python3
command -v clamscan >/dev/null || { echo "clamscan is not installed"; exit 77; }

work=$(mktemp -d /tmp/oracle-clamscan-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/data"

"$python" - "$work" "$count" <<'EOF'
import os, random, sys
work, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(20261218)
alphabet = [b for b in range(256) if b not in (0x90, 0xDD)]
pats = []   # (set, bytes with -1 for a wildcard, name)
seen = set()
while len(pats) < 200:
    s = 1 if len(pats) < 100 else 2
    n = rng.randint(8, 20)
    p = [rng.choice(alphabet) for _ in range(n)]
    if s == 1:
        for _ in range(rng.randint(1, 6)):
            p[rng.randint(2, n - 2)] = -1
    key = tuple(p[:3])
    if key in seen:
        continue
    # No pattern may lie inside another of its set (a wildcard matches
    # anything there): the compiler refuses such sets.
    def inside(q, r):
        return any(all(a == b or a < 0 or b < 0 for a, b in zip(q, r[o:o + len(q)]))
                   for o in range(len(r) - len(q) + 1))
    if any(t == s and (inside(p, r) or inside(r, p)) for t, r, _ in pats):
        continue
    seen.add(key)
    pats.append((s, p, "Oracle.P%03d" % len(pats)))
with open(os.path.join(work, "set.src"), "w") as f:
    f.write('info 1\nversion 0x00040000\nlabel "oracle"\n')
    for s, p, name in pats:
        f.write("pattern %d 0x03 0 %s %s\n" % (s, name, " ".join("??" if b < 0 else "%02X" % b for b in p)))
    f.write("module engine c modules/test_engine.c\n")
for k in range(count):
    data = bytearray(rng.choice(alphabet) for _ in range(rng.randint(64, 8192)))
    if data[:2] in (b"MZ", b"ZM"):
        data[0] = 0
    for _ in range(rng.choice((0, 0, 1, 1, 2))):
        s, p, name = rng.choice(pats)
        b = bytes(rng.choice(alphabet) if x < 0 else x for x in p)
        at = rng.randint(0, len(data))
        data[at:at] = b
    with open(os.path.join(work, "data", "f%04d.bin" % k), "wb") as f:
        f.write(data)
EOF

"$vpsc" build "$work/set.src" -o "$work/400.vps" --base-dir "$root/data" >/dev/null
"$vpsc" export-ndb "$work/400.vps" -o "$work/set.ndb"
set +e
clamscan --no-summary --allmatch --max-filesize=4000M --max-scansize=4000M -d "$work/set.ndb" "$work/data" \
    >"$work/clam.txt" 2>"$work/clam.err"
rc=$?
set -e
if [ "$rc" -gt 1 ]; then
    echo "clamscan failed ($rc):"
    cat "$work/clam.err"
    exit 1
fi
(cd "$work/data" && "$vpsmatch" --flags 0 "$work/400.vps" *.bin) >"$work/ours.txt"

"$python" - "$work" <<'EOF'
import os, sys
work = sys.argv[1]
clam = set()
for line in open(os.path.join(work, "clam.txt")):
    if line.rstrip().endswith(" FOUND"):
        clam.add(os.path.basename(line.split(":", 1)[0]))
ours = {}
for line in open(os.path.join(work, "ours.txt")):
    name, found = line.split()
    ours[name] = found != "-"
bad = 0
for name in sorted(ours):
    if ours[name] != (name in clam):
        bad += 1
        print("%s: vpsmatch %s, clamscan %s" % (name, "found" if ours[name] else "clean",
                                                "found" if name in clam else "clean"))
found = sum(1 for v in ours.values() if v)
print("oracle_clamscan: %d files, %d with a find" % (len(ours), found))
print("%d passed, %d failed" % (len(ours) - bad, bad))
sys.exit(1 if bad or not ours else 0)
EOF
