# Shared prelude of the shell checks in ipc/: sourced with the binary folder
# as $1. Makes a scratch folder with a trusted key file and exports the
# engine's two directory variables for it.
set -euo pipefail
bin=$1
vlplat=$bin/vlplat
work=$(mktemp -d /tmp/velto-check-XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
d=$work/data
t=$work/tmp
mkdir -m 755 "$d"
mkdir "$t"
chmod 1777 "$t"
printf 'database' >"$d/400.vps"
chmod 644 "$d/400.vps"
export VELTO4DIR=$d VELTO4TMPDIR=$t

fail() { echo "FAIL: $*" >&2; exit 1; }
need() { command -v "$1" >/dev/null || { echo "skip: $1 missing"; exit 77; }; }
as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
# Lines of ipcs's table after its header (nothing when the table is empty).
ipcs_rows() { ipcs "$@" | awk 'NR > 3 && NF > 0'; }
