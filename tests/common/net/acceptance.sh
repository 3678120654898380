#!/usr/bin/env bash
# Whole-program checks of the download and the child-process layer through
# netprobe, against python3's http.server, nginx, curl, strace, ps and
# setpriv on this machine. Loopback only.
#   acceptance.sh NETPROBE NET_CHILD
set -u
P=$1
CHILD=$2
pass=0
fail=0
ok() { pass=$((pass + 1)); }
bad() { fail=$((fail + 1)); echo "FAIL: $*"; }
expect_eq() {  # name got want
  if [ "$2" = "$3" ]; then ok; else bad "$1: got [$2] want [$3]"; fi
}
expect_true() {  # name command...
  local n=$1
  shift
  if "$@"; then ok; else bad "$n"; fi
}

d=$(mktemp -d)
chmod 755 "$d"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$d"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_port() {
  for _ in $(seq 1 200); do
    curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0
    sleep 0.05
  done
  return 1
}
gmt_date() { LC_ALL=C date -u -d "@$1" '+%a, %d %b %Y %H:%M:%S GMT'; }

# ---- the served database -----------------------------------------------------
mkdir -p "$d/www/files/latest"
head -c 3000000 /dev/urandom > "$d/www/files/latest/400.vps"
touch -d '2024-01-02 03:04:05 UTC' "$d/www/files/latest/400.vps"
served="$d/www/files/latest/400.vps"

port=$(free_port)
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$d/www" >/dev/null 2>&1 &
pids+=($!)
if wait_port "$port"; then
  url="http://127.0.0.1:$port/files/latest/400.vps"
  expect_eq "python first" "$($P download "$url" "$d/dl")" "result=1 changed=1"
  expect_true "python cmp" cmp -s "$served" "$d/dl"
  expect_eq "python mtime" "$(stat -c %Y "$d/dl")" "$(stat -c %Y "$served")"
  perm=$(stat -c %a "$d/dl")
  expect_true "python mode $perm" test $((8#$perm & 8#133)) -eq 0
  expect_eq "python second" "$($P download "$url" "$d/dl")" "result=1 changed=0"
  out=$($P download "http://127.0.0.1:$port/files/latest/none" "$d/none")
  expect_true "python 404 [$out]" test "${out#result=0 changed=1 error=404}" != "$out"
  # curl agrees: the same date text gets 304, and the same bytes.
  code=$(curl -s -z "$(gmt_date "$(stat -c %Y "$d/dl")")" -o "$d/curl_nm" -w '%{http_code}' "$url")
  expect_eq "curl 304" "$code" "304"
  curl -s -o "$d/curl_full" "$url"
  expect_true "curl cmp" cmp -s "$d/curl_full" "$d/dl"
  # A link planted as the temporary file is not written through.
  ln -s "$d/victim" "$d/dl2_tmp"
  expect_eq "planted link" "$($P download "$url" "$d/dl2")" "result=1 changed=1"
  expect_true "no victim" test ! -e "$d/victim"
  expect_true "planted link cmp" cmp -s "$served" "$d/dl2"
else
  bad "python3 -m http.server did not start"
fi

# ---- nginx, the strict peer ------------------------------------------------------
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
if [ -x "$NGINX" ]; then
  nport=$(free_port)
  mkdir -p "$d/ng/t"
  cat > "$d/ng/nginx.conf" <<EOF
daemon off; master_process off; pid $d/ng/nginx.pid; error_log stderr;
events {}
http { access_log off;
  client_body_temp_path $d/ng/t; proxy_temp_path $d/ng/t; fastcgi_temp_path $d/ng/t;
  uwsgi_temp_path $d/ng/t; scgi_temp_path $d/ng/t;
  server { listen 127.0.0.1:$nport; root $d/www; } }
EOF
  "$NGINX" -e stderr -p "$d/ng" -c "$d/ng/nginx.conf" 2>/dev/null &
  pids+=($!)
  if wait_port "$nport"; then
    nurl="http://127.0.0.1:$nport/files/latest/400.vps"
    expect_eq "nginx first" "$($P download "$nurl" "$d/ndl")" "result=1 changed=1"
    expect_true "nginx cmp" cmp -s "$served" "$d/ndl"
    # nginx answers 304 only to the exact date text: this proves the writer.
    expect_eq "nginx second" "$($P download "$nurl" "$d/ndl")" "result=1 changed=0"
  else
    bad "nginx did not start"
  fi
else
  echo "SKIP: nginx not installed"
fi

# ---- child fixtures --------------------------------------------------------------
printf '#!/bin/sh\nexit 3\n' > "$d/ex3"
printf '#!/bin/sh\nkill -SEGV $$\n' > "$d/segv"
printf '#!/bin/sh\nenv > %s/envout\n' "$d" > "$d/envs"
printf '#!/bin/sh\necho $(id -u) $(id -g) $(id -G) $(pwd)\n' > "$d/ids"
printf 'not a program\n' > "$d/plain"
chmod 755 "$d/ex3" "$d/segv" "$d/envs" "$d/ids"
chmod 644 "$d/plain"

field() { echo "$1" | tr ' ' '\n' | grep "^$2=" ; }
out=$($P detach-wait 5 "$d/ex3")
expect_eq "ex3" "$(field "$out" started) $(field "$out" ended) $(field "$out" code)" "started=1 ended=1 code=3"
out=$($P detach-wait 5 "$d/segv")
expect_eq "segv" "$(field "$out" code)" "code=-1"
out=$($P detach-wait 5 "$d/missing")
expect_eq "missing" "$(field "$out" started)" "started=0"
out=$($P detach-wait 5 "$d/plain")
expect_eq "not executable" "$(field "$out" started)" "started=0"
out=$(timeout 15 "$P" detach-wait 2 "/bin/sleep 30")
expect_eq "sleep 30" "$(field "$out" ended) $(field "$out" killed) $(field "$out" zombie)" "ended=0 killed=1 zombie=0"
out=$(PATH=/usr/bin:/bin VELTO4DIR=/var/lib/velto4 VELTO4TMPDIR=/var/tmp LD_LIBRARY_PATH= $P detach-wait 5 "$d/envs")
expect_eq "env entries" "$(grep -v '^PWD=' "$d/envout" | sort | tr '\n' ' ')" \
  "LD_LIBRARY_PATH= PATH=/usr/bin:/bin VELTO4DIR=/var/lib/velto4 VELTO4TMPDIR=/var/tmp "

# One execve for the child, no shell, a reaping wait, no kill of every process.
if command -v strace >/dev/null; then
  # /bin/false: a plain program (a sanitizer build would not run under ptrace).
  strace -f -qq -o "$d/trace" -e trace=execve,wait4,kill "$P" detach-wait 5 /bin/false >/dev/null
  expect_eq "one child execve" "$(grep -c 'execve(' "$d/trace")" "2"
  expect_true "no shell" sh -c "! grep -q 'execve(\"/bin/sh' '$d/trace'"
  expect_true "reaping wait4" grep -q 'wait4([0-9]*, \[{WIFEXITED(s) && WEXITSTATUS(s) == 1}\]' "$d/trace"
  expect_true "no kill(-1)" sh -c "! grep -q 'kill(-1' '$d/trace'"
  strace -f -qq -o "$d/trace2" -e trace=kill,wait4 timeout 15 "$P" detach-wait 1 "/bin/sleep 30" >/dev/null
  expect_true "kill of the child only" grep -q 'kill([0-9][0-9]*, SIGKILL)' "$d/trace2"
  expect_true "no kill(-1) on time-out" sh -c "! grep -q 'kill(-1' '$d/trace2'"
else
  echo "SKIP: strace not installed"
fi

# A zombie never stays: ps finds nothing left of a released child.
out=$($P detach-wait 5 "$CHILD exit 0")
expect_eq "no zombie" "$(field "$out" zombie)" "zombie=0"

# The working directory is never searched, whatever PATH says.
printf '#!/bin/sh\ntouch RAN\n' > "$d/ls"
chmod +x "$d/ls"
for p in "" "." ":/usr/bin"; do
  (cd "$d" && PATH=$p "$P" spawn-path ls >/dev/null 2>&1)
  expect_true "PATH=[$p] planted ls" test ! -e "$d/RAN"
done

# ---- user switch (root only) -------------------------------------------------------
if [ "$(id -u)" = 0 ]; then
  cp "$P" "$d/netprobe"
  chmod 755 "$d/netprobe"
  expect_eq "spawn-user nobody" "$("$d/netprobe" spawn-user 65534 65534 "$d" "$d/ids" 2>/dev/null)" \
    "65534 65534 65534 $d"
  if command -v setpriv >/dev/null; then
    out=$(setpriv --reuid=65534 --regid=65534 --clear-groups "$d/netprobe" spawn-user 0 0 "$d" "$d/ids" 2>/dev/null)
    expect_eq "not root cannot become root" "$out" "started=0"
  fi
else
  echo "SKIP: user switch needs root"
fi

echo "net acceptance: $pass passed, $fail failed"
[ "$fail" -eq 0 ]
