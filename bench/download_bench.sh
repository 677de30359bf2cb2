#!/bin/bash
# Downloads one file over loopback HTTPS with the transfer engine (one, four and eight
# connections, resume on) and with curl, axel and aria2c, from Debian's nginx serving the file
# from disk and from the in-tree test server, and prints for each tool the median time until
# the file is durable, its spread, the ratio to the reference tool, CPU seconds per GiB and
# peak memory, with the network and disk limits measured in the same run. Not a test: the
# numbers depend on the machine and on what else runs on it.
#
#   bench/download_bench.sh [build-dir] [size-in-MiB] [rounds]
#
# Every round runs every tool once, in an order that turns by one place each round, so a slow
# period of a shared machine falls on all tools alike. Each tool's time is the time of its
# process plus a `sync --data` of its file afterwards: every tool is counted once its file is
# on disk, whether it synced itself or not. Every file is checked against the served digest.
#
# Needs nginx, axel, aria2c, curl and openssl (`scripts/install-deps.sh --bench`), and the
# build folder's download_cli and download_test_server (they build with the tests).
set -eu

build=${1:-$(dirname "$0")/../build-test}
size_mib=${2:-1024}
rounds=${3:-5}
cli="$build/download_cli"
server="$build/download_test_server"
[ -x "$cli" ] && [ -x "$server" ] || { echo "build download_cli and download_test_server first" >&2; exit 1; }
for tool in nginx axel aria2c curl openssl; do
  command -v "$tool" > /dev/null ||
    { echo "$tool is missing: scripts/install-deps.sh --bench installs it" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/qiv-bench-XXXXXX")
server_pid=""
nginx_pid=""
stop() {  # pid
  [ -n "$1" ] || return 0
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  stop "$nginx_pid"
  stop "$server_pid"
  rm -rf "$work"
}
trap cleanup EXIT

size=$((size_mib * 1024 * 1024))
"$server" --size "$size" --ca-out "$work/test-ca.pem" > "$work/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 600); do
  [ -s "$work/server.out" ] && break
  sleep 0.1
done
read -r _ test_port _ expected < "$work/server.out"

# nginx serves the same bytes from a file, with a certificate of its own.
mkdir -p "$work/www" "$work/nginx"
chmod 755 "$work" "$work/www"
curl -sS --cacert "$work/test-ca.pem" --connect-to "files.test:443:127.0.0.1:$test_port" \
  -o "$work/www/big.bin" https://files.test/big.bin
chmod 644 "$work/www/big.bin"
(
  cd "$work/nginx"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 \
    -subj /CN=bench-ca
  openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=files.test
  printf '%s\n' "subjectAltName=DNS:files.test,IP:127.0.0.1" "basicConstraints=CA:FALSE" \
    "extendedKeyUsage=serverAuth" > server.ext
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile server.ext -out server.pem
) > "$work/openssl.log" 2>&1 || { cat "$work/openssl.log" >&2; exit 1; }
cat "$work/test-ca.pem" "$work/nginx/ca.pem" > "$work/ca.pem"

# Debian's settings from /etc/nginx/nginx.conf (TLS protocols, sendfile, workers), with the
# paths moved into the work folder; no access log.
start_nginx() {  # port
  cat > "$work/nginx/nginx.conf" <<EOF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
daemon off;
events {
  worker_connections 768;
}
http {
  sendfile on;
  tcp_nopush on;
  types_hash_max_size 2048;
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  ssl_protocols TLSv1 TLSv1.1 TLSv1.2 TLSv1.3;
  ssl_prefer_server_ciphers on;
  access_log off;
  gzip on;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$1 ssl;
    server_name files.test;
    ssl_certificate $work/nginx/server.pem;
    ssl_certificate_key $work/nginx/server.key;
    root $work/www;
  }
}
EOF
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2> "$work/nginx/start.log" &
  nginx_pid=$!
  for _ in $(seq 50); do
    curl -sf -o /dev/null --cacert "$work/ca.pem" --connect-to "files.test:443:127.0.0.1:$1" \
      -r 0-0 https://files.test/big.bin && return 0
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.1
  done
  stop "$nginx_pid"
  nginx_pid=""
  return 1
}
nginx_port=""
for _ in $(seq 20); do
  port=$((20000 + RANDOM % 40000))
  if start_nginx "$port"; then
    nginx_port=$port
    break
  fi
done
[ -n "$nginx_port" ] || { echo "nginx did not start:" >&2; cat "$work/nginx/start.log" "$work/nginx/error.log" >&2; exit 1; }

# The commands, by label. A label's server is its suffix: "@nginx" or "@test".
declare -A commands
url="https://files.test/big.bin"
out="$work/out/big.bin"
add_tools() {  # suffix port with-axel
  local at=$1 port=$2 connect="files.test:443:127.0.0.1:$2"
  local engine="$cli --url $url --out $out --ca $work/ca.pem --connect-to $connect"
  local aria="aria2c -k 1M --file-allocation=falloc --ca-certificate=$work/ca.pem
    --console-log-level=warn --summary-interval=0 --download-result=hide
    -d $work/out -o big.bin https://127.0.0.1:$port/big.bin"
  # axel takes neither a CA file nor a host to connect to, and checks an address URL's
  # certificate as a host name: it runs without the check (the cost is in the handshake only).
  local axel="axel -q -k -o $out https://127.0.0.1:$port/big.bin"
  commands["curl@$at"]="curl -sS --cacert $work/ca.pem --connect-to $connect -o $out $url"
  commands["engine-1@$at"]="$engine --threads 1"
  if [ "$3" = axel ]; then
    commands["axel-4@$at"]="$axel -n 4"
    commands["axel-8@$at"]="$axel -n 8"
  fi
  commands["aria2c-4@$at"]="$aria -x 4 -s 4"
  commands["engine-4@$at"]="$engine --threads 4"
  commands["aria2c-8@$at"]="$aria -x 8 -s 8"
  commands["engine-8@$at"]="$engine --threads 8"
}
# axel waits for the test server to close its kept-alive connections: nginx only.
add_tools nginx "$nginx_port" axel
add_tools test "$test_port" no-axel
# The limits: one TLS stream from nginx into nothing, and the file copied from memory (it is in
# the page cache, nginx serves it from there) to the same folder, counted like the tools.
commands["network-1"]="curl -sS --cacert $work/ca.pem --connect-to files.test:443:127.0.0.1:$nginx_port -o /dev/null $url"
commands["disk"]="cp $work/www/big.bin $out"

labels=(network-1 disk
        curl@nginx engine-1@nginx axel-4@nginx aria2c-4@nginx engine-4@nginx axel-8@nginx
        aria2c-8@nginx engine-8@nginx
        curl@test engine-1@test aria2c-4@test engine-4@test aria2c-8@test engine-8@test)

now() { date +%s.%N; }
# run_once <label>: one run, appended to $work/results as "round label wall durable user sys
# peak-KiB". Earlier files are synced away first so one run's writeback does not slow the next.
run_once() {
  local label=$1 round=$2
  rm -rf "$work/out"
  mkdir -p "$work/out"
  sync
  # shellcheck disable=SC2086  # the commands are word lists
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" ${commands[$label]} > "$work/run.log" 2>&1 ||
    { echo "$label failed:" >&2; cat "$work/run.log" >&2; exit 1; }
  local before after wall user sys rss_kib durable
  if [ "$label" = network-1 ]; then
    before=0 after=0
  else
    before=$(now)
    sync --data "$out"
    after=$(now)
    [ "$(sha256sum "$out" | cut -d' ' -f1)" = "$expected" ] ||
      { echo "$label wrote a wrong file" >&2; exit 1; }
  fi
  read -r wall user sys rss_kib < "$work/time"
  durable=$(awk -v w="$wall" -v a="$before" -v b="$after" 'BEGIN { printf "%.3f", w + b - a }')
  echo "$round $label $wall $durable $user $sys $rss_kib" >> "$work/results"
}

echo "$(date -u '+%F %T') UTC: $size_mib MiB, $rounds rounds, load $(cut -d' ' -f1-3 /proc/loadavg)"
: > "$work/results"
count=${#labels[@]}
for round in $(seq "$rounds"); do
  for i in $(seq 0 $((count - 1))); do
    run_once "${labels[$(((i + round - 1) % count))]}" "$round"
  done
done
echo "$(date -u '+%F %T') UTC: done, load $(cut -d' ' -f1-3 /proc/loadavg)"

reference() {
  case $1 in
    engine-1@*) echo "curl@${1#*@} network-1" ;;
    engine-4@nginx) echo "aria2c-4@nginx axel-4@nginx" ;;
    engine-8@nginx) echo "aria2c-8@nginx axel-8@nginx" ;;
    engine-4@*) echo "aria2c-4@${1#*@}" ;;
    engine-8@*) echo "aria2c-8@${1#*@}" ;;
    *) echo "" ;;
  esac
}
printf "%-15s %7s %15s %6s %9s %7s  %s\n" tool median "min-max (s)" "MiB/s" "CPU s/GiB" \
  "peak MiB" "median ratio of rounds (min-max)"
for label in "${labels[@]}"; do
  refs=$(reference "$label")
  awk -v l="$label" -v refs="$refs" -v mib="$size_mib" '
    function median(a, n,   i, j, t) {
      for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) {
        t = a[j]; a[j] = a[j - 1]; a[j - 1] = t
      }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    { durable[$2, $1] = $4 }
    $2 == l {
      n++; d[n] = $4; c[n] = ($5 + $6) / (mib / 1024); m[n] = $7 / 1024; r[n] = $1
      if (min == "" || $4 < min) min = $4
      if ($4 > max) max = $4
    }
    END {
      med = median(d, n)
      line = sprintf("%-15s %7.2f %15s %6.0f %9.2f %7.1f ", l, med,
                     sprintf("%.2f-%.2f", min, max), mib / med, median(c, n), median(m, n))
      nref = split(refs, ref, " ")
      for (k = 1; k <= nref; k++) {
        q = 0; lo = ""; hi = ""
        for (i = 1; i <= n; i++) {
          if (!((ref[k], r[i]) in durable)) continue
          x = durable[ref[k], r[i]] / d[i]; q++; ratio[q] = x
          if (lo == "" || x < lo) lo = x
          if (x > hi) hi = x
        }
        if (q) line = line sprintf(" %.2fx %s (%.2f-%.2f)", median(ratio, q), ref[k], lo, hi)
      }
      print line
    }' "$work/results"
done
