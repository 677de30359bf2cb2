#!/usr/bin/env bash
# Makes a throwaway certificate authority and one server certificate for the given host names,
# for tests that run a loopback HTTPS site. Usage: make-test-ca.sh DIR HOST...
set -euo pipefail
dir=$1
shift
[ $# -gt 0 ] || { echo "usage: $0 DIR HOST..." >&2; exit 2; }
mkdir -p "$dir"
cd "$dir"
san=""
for h in "$@"; do san="${san:+$san,}DNS:$h"; done
openssl req -x509 -newkey rsa:2048 -nodes -days 7 -subj "/CN=Qiv test CA" \
  -keyout ca-key.pem -out ca.pem -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" >/dev/null 2>&1
openssl req -newkey rsa:2048 -nodes -subj "/CN=$1" -keyout server-key.pem -out server.csr \
  >/dev/null 2>&1
printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$san" > ext.cnf
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 7 \
  -extfile ext.cnf -out server.pem >/dev/null 2>&1
rm -f server.csr ext.cnf ca.srl
echo "$dir"
