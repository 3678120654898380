# Shared by the end-to-end scripts (sourced, not run): the skip and fail rules, the
# checks of what every run needs, an IPC namespace of its own, the scratch
# folder and the standard test file composed in it.
# Expects: vl_velto, libdir, db, python, e2e_name (the scratch prefix) and
# e2e_tools (further commands the script needs).
# Sets: ns (the namespace command), scratch, files (the current directory,
# holding eicar.com).

# Skipped only for a tool of this machine that a script runs or compares
# against; anything of this project's build that is missing fails.
skip() {
  echo "SKIPPED: $*"
  exit 77
}

fail() {
  echo "FAIL: $*"
  exit 1
}

for tool in unshare timeout ${e2e_tools:-}; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
done
[ -x "$python" ] || skip "$python is not installed"
[ -x "$vl_velto" ] || fail "vl_velto is not built ($vl_velto)"
[ -f "$libdir/libveltoengine.so" ] || fail "the engine is not built ($libdir/libveltoengine.so)"
[ -f "$db" ] || fail "the database is not built ($db)"

# An IPC namespace: as root directly, otherwise inside a user namespace.
if unshare --ipc true 2>/dev/null; then
  ns=(unshare --ipc)
elif unshare -r --ipc true 2>/dev/null; then
  ns=(unshare -r --ipc)
else
  skip "unshare --ipc is not permitted here"
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/$e2e_name.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT
files=$scratch/files
mkdir "$files"
cd "$files" || exit 1

# The standard 68-byte anti-virus test file, put together here.
printf '%s%s%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$' 'EICAR-STANDARD' '-ANTIVIRUS-TEST-FILE!$H+H*' > eicar.com
if [ "$(sha256sum < eicar.com | cut -d' ' -f1)" != 275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f ]; then
  echo "FAIL: the composed test file is not the standard one"
  exit 1
fi
