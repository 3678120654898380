#!/usr/bin/env bash
# The builder, an exec'd attacher and a second attach in the builder agree on
# every pattern fixture, and with expected.txt. The standard anti-virus test
# file is composed here rather than kept in the source tree.
#   pattern_fixtures.sh VPSMATCH DATABASE FIXTURE_DIR
set -euo pipefail
vpsmatch=$1 db=$2 data=$3
w=$(mktemp -d)
trap 'rm -rf "$w"' EXIT
cp "$data"/*.bin "$data/expected.txt" "$w/"
printf '%s%s%s\n' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$' 'EICAR-STANDARD' '-ANTIVIRUS-TEST-FILE!$H+H*' > "$w/eicar.bin"
cd "$w"
"$vpsmatch" --attach-in-child "$db" *.bin | diff - expected.txt
