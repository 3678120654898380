#!/usr/bin/env bash
# Runs one shell check in an IPC namespace of its own, so that parallel
# checks never share System V keys. Usage: run_unshared.sh CHECK BINDIR
set -u
check=$1
bindir=$2
if [ "$(id -u)" -ne 0 ]; then
  echo "skip: the IPC checks need root (unshare --ipc, other users)"; exit 77
fi
command -v unshare >/dev/null || { echo "skip: unshare (util-linux) missing"; exit 77; }
exec unshare --ipc bash "$check" "$bindir"
