#!/usr/bin/env bash
# Pattern-test speed beside other multi-pattern scanners, on one machine in
# one go. Run by hand (ctest runs only --smoke).
#
# usage: compare_pattern.sh [--sizes "1000 20000 45000"] [--mb 64] [--repeat 3]
#                           [--build DIR] [--keep DIR] [--smoke] [--help]
#
# For each size N: N random signatures of 16-40 bytes, a tenth of them with
# wildcards (set 1), the rest exact (set 2), written as a database source
# and compiled by vpsc; the same set exported for ClamAV by vpsc export-ndb.
# Two data files of --mb megabytes: random bytes and mail-like text. Per
# file and size it prints MB/s of:
#   ours        the engine's test: set 2, then set 1, one window over the file
#   reference   the frozen reference scan of the tests, on the same automata
#   set2, set1  each set alone (ours)
#   walk        a byte-serial walk of a 256-entry table over the same bytes
#   vectorscan  Vectorscan (libvectorscan-dev, amd64) on the exported set,
#               block mode, every match reported
#   clamscan    clamscan -d on the exported set, its load time (the same
#               run on a one-byte file) subtracted
#   clamd       a private clamd (DisableCache yes) on a unix socket, through
#               clamdscan; the time of a one-byte file subtracted
# and the ratios of ours to each. A tool that is missing is reported as such
# and left out. --smoke: 300 signatures, 1 MB, one repeat (a quick check
# that every step runs).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)

usage() { sed -n '2,27p' "$0" | sed 's/^# \{0,1\}//'; }

sizes="1000 20000 45000"
mb=64
repeat=3
build="$root/build"
keep=""
while [ $# -gt 0 ]; do
    case "$1" in
    --sizes) sizes=$2; shift 2 ;;
    --mb) mb=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --keep) keep=$2; shift 2 ;;
    --smoke) sizes=300; mb=1; repeat=1; shift ;;
    --help | -h) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
    esac
done

vpsc=$build/bin/vpsc
compare=$build/bin/pattern_compare
for b in "$vpsc" "$compare"; do
    [ -x "$b" ] || { echo "compare_pattern: $b is missing (build the release tree first)" >&2; exit 2; }
done
python=/usr/bin/python3
[ -x "$python" ] || python=python3

work=$(mktemp -d /tmp/compare-pattern-XXXXXX)
clamd_pid=""
cleanup() {
    if [ -n "$clamd_pid" ]; then
        kill "$clamd_pid" 2>/dev/null || true
        wait "$clamd_pid" 2>/dev/null || true
    fi
    if [ -n "$keep" ]; then
        mkdir -p "$keep" && cp -r "$work"/. "$keep"/
    fi
    rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
elapsed() { "$python" -c "import sys; print('%.6f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$1" "$2"; }

# --- Data ----------------------------------------------------------------------------
"$python" - "$work" "$mb" <<'EOF'
import random, sys
work, mb = sys.argv[1], int(sys.argv[2])
n = mb * 1000 * 1000
rng = random.Random(64)
with open(work + "/random.bin", "wb") as f:
    f.write(rng.randbytes(n))
# Mail-like text: words of a fixed vocabulary in sentences, lines of at
# most 72 characters, now and then a header line or a quoted line.
letters = "etaoinshrdlcumwfgypbvkjxqz"
weights = [12, 9, 8, 7.5, 7, 6.7, 6.3, 6, 5.9, 4.3, 4, 2.8, 2.8, 2.4, 2.4, 2.2, 2, 2, 1.9, 1.5, 1, 0.8, 0.15, 0.15, 0.1, 0.07]
vocab = ["".join(rng.choices(letters, weights, k=rng.choice((1, 2, 2, 3, 3, 4, 4, 5, 6, 7, 8, 9, 11))))
         for _ in range(4000)]
heads = ["From: ", "To: ", "Subject: Re: ", "Date: Mon, 4 Jan 2027 ", "> "]
out = []
size = 0
line = ""
while size < n:
    if rng.random() < 0.02:
        text = rng.choice(heads) + " ".join(rng.choices(vocab, k=rng.randint(2, 8))) + "\n"
    else:
        words = rng.choices(vocab, k=rng.randint(4, 18))
        words[0] = words[0].capitalize()
        text = " ".join(words) + rng.choice((". ", ", ", "? ", ".\n\n"))
    for w in text.split(" "):
        if len(line) + len(w) + 1 > 72:
            out.append(line.rstrip() + "\n")
            size += len(out[-1])
            line = ""
        line += w + " "
        if w.endswith("\n"):
            out.append(line.rstrip(" "))
            size += len(out[-1])
            line = ""
with open(work + "/text.txt", "w") as f:
    f.write("".join(out)[:n])
# One byte: the baseline run scans a file, as the timed runs do.
with open(work + "/tiny.bin", "wb") as f:
    f.write(b"x")
EOF
files=("$work/random.bin" "$work/text.txt")

# --- Signature sets ------------------------------------------------------------------
make_set() {
    local n=$1
    "$python" - "$work/set-$n.src" "$n" <<'EOF'
import random, sys
path, n = sys.argv[1], int(sys.argv[2])
rng = random.Random(n)
n1 = n // 10
seen = set()
with open(path, "w") as f:
    f.write('info 1\nversion 0x00040000\nlabel "cmp-%d"\nhint auto\n' % n)
    k = 0
    while k < n:
        one = k < n1
        p = [rng.randrange(256) for _ in range(rng.randint(16, 40))]
        if one:
            # A literal DD is a wildcard from index 2 on; at most 8 wildcards.
            p = [0x41 if (i >= 2 and b == 0xDD) else b for i, b in enumerate(p)]
            for _ in range(rng.randint(1, 4)):
                p[rng.randint(2, len(p) - 1)] = -1
        # Distinct three-byte starts make a pattern inside another all but
        # impossible; the compiler refuses the few left.
        if tuple(p[:3]) in seen:
            continue
        seen.add(tuple(p[:3]))
        f.write("pattern %d 0x03 0 Cmp.%s%d %s\n" % (1 if one else 2, "W" if one else "E", k,
                                                   " ".join("??" if b < 0 else "%02X" % b for b in p)))
        k += 1
    f.write("module engine c modules/test_engine.c\n")
EOF
    # Patterns longer than the window overlap draw one warning each.
    if ! "$vpsc" build "$work/set-$n.src" -o "$work/set-$n.vps" --base-dir "$root/data" >"$work/vpsc-$n.log" 2>&1; then
        echo "compare_pattern: vpsc build of $n signatures failed:" >&2
        grep -v warning "$work/vpsc-$n.log" | head -20 >&2
        exit 1
    fi
    "$vpsc" export-ndb "$work/set-$n.vps" -o "$work/set-$n.ndb"
}

# --- Vectorscan runner (amd64) ---------------------------------------------------------
hs_runner=""
if [ -f /usr/include/hs/hs.h ] && command -v g++ >/dev/null; then
    cat >"$work/hs_runner.cpp" <<'EOF'
// Vectorscan over files: the signatures of an .ndb file (NAME:0:*:HEX, ??
// any byte) in block mode, every match counted. Prints per file
// "result FILE vectorscan MB/S MATCHES" (best of REPEAT runs).
#include <hs/hs.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

static int OnMatch(unsigned int, unsigned long long, unsigned long long, unsigned int, void* ctx)
{
    ++*static_cast<unsigned long long*>(ctx);
    return 0;
}

int main(int argc, char** argv)
{
    if (argc < 4)
        return 2;
    const int repeat = atoi(argv[2]);
    std::ifstream in(argv[1]);
    std::vector<std::string> exprs;
    for (std::string line; std::getline(in, line);) {
        const size_t c = line.rfind(':');
        if (c == std::string::npos)
            continue;
        const std::string hex = line.substr(c + 1);
        std::string re;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) {
            if (hex[i] == '?')
                re += ".";
            else
                re += "\\x" + hex.substr(i, 2);
        }
        exprs.push_back(re);
    }
    std::vector<const char*> ptrs;
    std::vector<unsigned> flags, ids;
    for (size_t i = 0; i < exprs.size(); ++i) {
        ptrs.push_back(exprs[i].c_str());
        flags.push_back(HS_FLAG_DOTALL | HS_FLAG_SINGLEMATCH);
        ids.push_back(static_cast<unsigned>(i));
    }
    hs_database_t* db = nullptr;
    hs_compile_error_t* err = nullptr;
    const auto c0 = std::chrono::steady_clock::now();
    if (hs_compile_multi(ptrs.data(), flags.data(), ids.data(), static_cast<unsigned>(ptrs.size()), HS_MODE_BLOCK,
                         nullptr, &db, &err) != HS_SUCCESS) {
        fprintf(stderr, "hs_compile_multi: %s\n", err ? err->message : "?");
        return 1;
    }
    printf("compile %.3f s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - c0).count());
    hs_scratch_t* scratch = nullptr;
    if (hs_alloc_scratch(db, &scratch) != HS_SUCCESS)
        return 1;
    for (int a = 3; a < argc; ++a) {
        std::ifstream f(argv[a], std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        double best = 1e30;
        unsigned long long matches = 0;
        for (int r = 0; r < repeat; ++r) {
            matches = 0;
            const auto t0 = std::chrono::steady_clock::now();
            if (hs_scan(db, data.data(), static_cast<unsigned>(data.size()), 0, scratch, OnMatch, &matches) !=
                HS_SUCCESS)
                return 1;
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (s < best)
                best = s;
        }
        printf("result %s vectorscan %.1f %llu\n", argv[a], data.size() / 1e6 / best, matches);
    }
    hs_free_scratch(scratch);
    hs_free_database(db);
    return 0;
}
EOF
    if g++ -O2 -o "$work/hs_runner" "$work/hs_runner.cpp" -lhs 2>"$work/hs_runner.err"; then
        hs_runner=$work/hs_runner
    else
        echo "compare_pattern: the Vectorscan runner does not build:" >&2
        head -5 "$work/hs_runner.err" >&2
    fi
else
    echo "compare_pattern: Vectorscan (libvectorscan-dev) is not installed: left out"
fi
have_clamscan=$(command -v clamscan >/dev/null && echo 1 || echo 0)
have_clamd=$(command -v clamd >/dev/null && command -v clamdscan >/dev/null && echo 1 || echo 0)
[ "$have_clamscan" = 1 ] || echo "compare_pattern: clamscan is not installed: left out"
[ "$have_clamd" = 1 ] || echo "compare_pattern: clamd or clamdscan is not installed: left out"

results=$work/results.txt
: >"$results"
record() { echo "$1 $2 $3 $4" >>"$results"; }  # size file scan mbps

mbps() { "$python" -c "import os, sys; t = float(sys.argv[2]); print('%.1f' % (os.path.getsize(sys.argv[1]) / 1e6 / t) if t > 0 else 'nan')" "$1" "$2"; }

clam_limits=(--max-filesize=4000M --max-scansize=4000M)

for n in $sizes; do
    echo "== $n signatures"
    make_set "$n"

    # Ours, the reference, each set, the walk.
    if ! "$compare" --repeat "$repeat" "$work/set-$n.vps" "${files[@]}" >"$work/ours-$n.txt"; then
        grep -v '^result' "$work/ours-$n.txt" >&2 || true
        echo "compare_pattern: pattern_compare failed (ours and the reference disagree, or no build)" >&2
        exit 1
    fi
    grep -v '^result' "$work/ours-$n.txt" || true
    while read -r tag file scan rate answer; do
        [ "$tag" = result ] || continue
        record "$n" "$(basename "$file")" "$scan" "$rate"
    done <"$work/ours-$n.txt"

    if [ -n "$hs_runner" ]; then
        "$hs_runner" "$work/set-$n.ndb" "$repeat" "${files[@]}" >"$work/hs-$n.txt"
        grep '^compile' "$work/hs-$n.txt" | sed 's/^/vectorscan /'
        while read -r tag file scan rate matches; do
            [ "$tag" = result ] || continue
            record "$n" "$(basename "$file")" vectorscan "$rate"
        done <"$work/hs-$n.txt"
    fi

    if [ "$have_clamscan" = 1 ]; then
        t0=$(now)
        clamscan --no-summary "${clam_limits[@]}" -d "$work/set-$n.ndb" "$work/tiny.bin" >/dev/null 2>&1 || true
        t1=$(now)
        load=$(elapsed "$t0" "$t1")
        echo "clamscan load $load s"
        for f in "${files[@]}"; do
            t0=$(now)
            set +e
            clamscan --no-summary "${clam_limits[@]}" -d "$work/set-$n.ndb" "$f" >"$work/clamscan.out" 2>&1
            rc=$?
            set -e
            t1=$(now)
            if [ "$rc" -gt 1 ]; then
                echo "compare_pattern: clamscan failed ($rc):" >&2
                head -5 "$work/clamscan.out" >&2
                continue
            fi
            t=$("$python" -c "import sys; print(float(sys.argv[1]) - float(sys.argv[2]))" "$(elapsed "$t0" "$t1")" "$load")
            record "$n" "$(basename "$f")" clamscan "$(mbps "$f" "$t")"
        done
    fi

    if [ "$have_clamd" = 1 ]; then
        cd_dir=$work/clamd-$n
        mkdir -p "$cd_dir/db"
        cp "$work/set-$n.ndb" "$cd_dir/db/"
        cat >"$cd_dir/clamd.conf" <<EOF
LocalSocket $cd_dir/clamd.sock
DatabaseDirectory $cd_dir/db
LogFile $cd_dir/clamd.log
PidFile $cd_dir/clamd.pid
TemporaryDirectory $cd_dir
Foreground yes
DisableCache yes
SelfCheck 0
MaxFileSize 4000M
MaxScanSize 4000M
StreamMaxLength 4000M
MaxThreads 2
EOF
        clamd --config-file="$cd_dir/clamd.conf" >"$cd_dir/clamd.out" 2>&1 &
        clamd_pid=$!
        for _ in $(seq 1 600); do
            [ -S "$cd_dir/clamd.sock" ] && break
            kill -0 "$clamd_pid" 2>/dev/null || break
            sleep 0.1
        done
        if [ -S "$cd_dir/clamd.sock" ]; then
            scan() { clamdscan --config-file="$cd_dir/clamd.conf" --no-summary "$1" >"$cd_dir/scan.out" 2>&1 || true; }
            scan "$work/tiny.bin"
            t0=$(now)
            scan "$work/tiny.bin"
            t1=$(now)
            base=$(elapsed "$t0" "$t1")
            for f in "${files[@]}"; do
                best=""
                for _ in $(seq 1 "$repeat"); do
                    t0=$(now)
                    scan "$f"
                    t1=$(now)
                    t=$(elapsed "$t0" "$t1")
                    best=$("$python" -c "import sys; a = sys.argv[1]; b = float(sys.argv[2]); print(b if not a else min(float(a), b))" "$best" "$t")
                done
                if grep -q "ERROR" "$cd_dir/scan.out"; then
                    echo "compare_pattern: clamdscan: $(head -1 "$cd_dir/scan.out")" >&2
                    continue
                fi
                t=$("$python" -c "import sys; print(float(sys.argv[1]) - float(sys.argv[2]))" "$best" "$base")
                record "$n" "$(basename "$f")" clamd "$(mbps "$f" "$t")"
            done
        else
            echo "compare_pattern: clamd did not start:" >&2
            tail -5 "$cd_dir/clamd.out" "$cd_dir/clamd.log" 2>/dev/null >&2 || true
        fi
        kill "$clamd_pid" 2>/dev/null || true
        wait "$clamd_pid" 2>/dev/null || true
        clamd_pid=""
    fi
done

# --- Table ------------------------------------------------------------------------------
"$python" - "$results" <<'EOF'
import sys
rows = {}
for line in open(sys.argv[1]):
    n, f, scan, rate = line.split()
    rows.setdefault((int(n), f), {})[scan] = float(rate)
cols = ["ours", "reference", "set2", "set1", "walk", "vectorscan", "clamscan", "clamd"]
print()
print("MB/s" + " " * 17 + "".join("%11s" % c for c in cols))
for (n, f), r in sorted(rows.items()):
    print("%-6d %-14s" % (n, f) + "".join("%11s" % ("%.1f" % r[c] if c in r else "-") for c in cols))
print()
print("ours /" + " " * 15 + "".join("%11s" % c for c in cols[1:] if c not in ("set2", "set1")))
for (n, f), r in sorted(rows.items()):
    cells = []
    for c in cols[1:]:
        if c in ("set2", "set1"):
            continue
        cells.append("%11s" % ("%.2f" % (r["ours"] / r[c]) if c in r and r[c] > 0 and "ours" in r else "-"))
    print("%-6d %-14s" % (n, f) + "".join(cells))
sizes = sorted({n for n, _ in rows})
if len(sizes) >= 2:
    print()
    big = sizes[-1]
    for mid in sizes[:-1]:
        for f in sorted({f for _, f in rows}):
            a, b = rows.get((big, f), {}).get("ours"), rows.get((mid, f), {}).get("ours")
            if a and b:
                print("ours at %d / ours at %d, %s: %.2f" % (big, mid, f, a / b))
# The aims at 20k signatures (and 45k against 20k), met or not.
aims = [("walk", 1.0), ("clamscan", 10.0), ("vectorscan", 0.3)]
lines = []
for f in sorted({f for _, f in rows}):
    r = rows.get((20000, f), {})
    for c, aim in aims:
        if "ours" in r and r.get(c):
            v = r["ours"] / r[c]
            lines.append("20000 %s: ours / %s %.2f, aim %.1f: %s" % (f, c, v, aim, "met" if v >= aim else "missed"))
    a = rows.get((45000, f), {}).get("ours")
    if a and r.get("ours"):
        v = a / r["ours"]
        lines.append("45000 %s: ours / ours at 20000 %.2f, aim 0.8: %s" % (f, v, "met" if v >= 0.8 else "missed"))
if lines:
    print()
    print("\n".join(lines))
EOF
