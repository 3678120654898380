#!/usr/bin/env bash
# Matching speed of the pattern automata beside clamscan and a table walk.
#
# usage: compare_pattern.sh [BUILD_DIR]        (default: build)
#
# One run of bench/pattern_bench over sets of 1k, 10k and 60k records (a
# tenth in set 1 with wildcards, the rest exact) on RANDOM_MB (256) MiB of
# random bytes and WORDS_MB (128) MiB of word text. The same sets, exported
# as ClamAV signatures, and the same data go through clamscan with the set
# alone; a run over an empty file takes its load time off. The walk is a
# dependent 256-entry table lookup per byte over the same buffers. Prints
# each time, the ratios ours/clamscan and ours/walk (below 1: ours is
# faster), the crafted backtracking input (visits per byte) and the attach
# of the shared blocks in a second process.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
bench=$build/bin/pattern_bench
random_mb=${RANDOM_MB:-256}
words_mb=${WORDS_MB:-128}
python=/usr/bin/python3
[ -x "$python" ] || python=python3
[ -x "$bench" ] || { echo "compare_pattern: $bench is not built (cmake --build $build --target pattern_bench)" >&2; exit 1; }
command -v clamscan >/dev/null || { echo "compare_pattern: clamscan is not installed" >&2; exit 1; }

work=$(mktemp -d /tmp/compare-pattern-XXXXXX)
trap 'rm -rf "$work"' EXIT
export PATTERN_BENCH_RANDOM_MB=$random_mb PATTERN_BENCH_WORDS_MB=$words_mb
"$bench" --export "$work"

now() { date +%s.%N; }
# clamscan on one file with one set: seconds, and what it reported.
clam() {
    local t0 t1 rc
    t0=$(now)
    set +e
    clamscan --no-summary --max-filesize=4000M --max-scansize=4000M -d "$work/set-$1.ndb" "$work/$2" \
        >"$work/clam-$1-$2.txt" 2>&1
    rc=$?
    set -e
    t1=$(now)
    if [ "$rc" -gt 1 ]; then
        echo "compare_pattern: clamscan failed ($rc):" >&2
        cat "$work/clam-$1-$2.txt" >&2
        exit 1
    fi
    echo "$1 $2 $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }') $rc" >>"$work/clam.txt"
}
: >"$work/clam.txt"
for n in 1000 10000 60000; do
    for f in empty.bin random.bin words.txt; do
        clam "$n" "$f"
    done
done

# The blocks of the attach benchmark live in an IPC namespace of their own.
run=()
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
    run=(unshare --ipc)
fi
"${run[@]}" "$bench" --benchmark_filter='BM_(Scan|TableWalk|CraftedBacktracking|AttachSecondProcess)' \
    --benchmark_out="$work/bench.json" --benchmark_out_format=json >"$work/bench.txt"

"$python" - "$work" "$random_mb" "$words_mb" <<'EOF'
import json, sys
work, random_mb, words_mb = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
runs = {}
for b in json.load(open(work + "/bench.json"))["benchmarks"]:
    if b.get("run_type", "iteration") != "iteration" or b.get("error_occurred"):
        continue
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b.get("time_unit", "ns")]
    runs[b["name"].split("/iterations")[0].split("/manual_time")[0]] = (b["real_time"] * scale, b)
clam = {}
for line in open(work + "/clam.txt"):
    n, f, t, rc = line.split()
    clam[(int(n), f)] = (float(t), int(rc))
print("pattern automata: %d MiB random bytes, %d MiB word text (one run; times per pass)" % (random_mb, words_mb))
print("%-8s %-7s %10s %9s %12s %9s %10s %14s %10s" % ("records", "data", "ours ms", "MB/s", "clamscan ms",
                                                     "MB/s", "walk ms", "ours/clamscan", "ours/walk"))
sizes = {"random": random_mb << 20, "words": words_mb << 20}
for kind, fname, bname, wname in (("random", "random.bin", "BM_ScanRandom", "BM_TableWalkRandom"),
                                  ("words", "words.txt", "BM_ScanWords", "BM_TableWalkWords")):
    walk = runs[wname][0]
    for n in (1000, 10000, 60000):
        ours, b = runs["%s/%d" % (bname, n)]
        t, rc = clam[(n, fname)]
        net = max(t - clam[(n, "empty.bin")][0], 1e-6)
        mb = sizes[kind] / 1e6
        print("%-8d %-7s %10.1f %9.1f %12.1f %9.1f %10.1f %14.2f %10.2f%s" %
              (n, kind, ours * 1e3, mb / ours, net * 1e3, mb / net, walk * 1e3, ours / net, ours / walk,
               "  (clamscan found a signature)" if rc == 1 else ""))
print("clamscan load time (empty file): " +
      ", ".join("%dk %.2f s" % (n // 1000, clam[(n, "empty.bin")][0]) for n in (1000, 10000, 60000)))
print("arena used: " + ", ".join("%dk %.2f MiB" % (n // 1000, runs["BM_ScanRandom/%d" % n][1]["used_MiB"])
                                 for n in (1000, 10000, 60000)))
print("crafted backtracking input (1 MiB: \"AB\", then w times \"x\" and eight 0x90; pattern AB, w ??, Z):")
for w in (1, 6, 10):
    t, b = runs["BM_CraftedBacktracking/%d" % w]
    print("  w = %-2d %8.1f ms  %7.1f MB/s  %6.2f visits per byte" % (w, t * 1e3, (1 << 20) / 1e6 / t,
                                                                   b["visits_per_byte"]))
print("attach of blocks s and a in a second process (mean of 20 attaches, 5 processes):")
for n in (1000, 10000, 60000):
    t, b = runs["BM_AttachSecondProcess/%d" % n]
    print("  %5dk records  %8.1f us  (arena %.2f MiB)" % (n // 1000, t * 1e6, b["arena_MiB"]))
EOF
