#!/bin/sh
# Creates the demo service's test CA and its server certificate in DIR:
#   ca.pem, ca.key         a CA that only the demo and test builds of the app trust
#   server.pem, server.key the certificate for qiv.test and its subdomains, signed by that CA
#   update-key.pem         the Ed25519 key that signs the demo's update packages
#   update-key.pub         its raw public key in hexadecimal, which demo and test builds pin
# Existing files are kept; only missing or expiring ones are made again. Nothing is installed
# into a system trust store.
set -eu

if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
dir=$1
command -v openssl >/dev/null 2>&1 || { echo "make-ca.sh: openssl is required" >&2; exit 1; }

umask 077
# The folder may sit in a shared place such as /tmp: refuse a link and one that someone else
# owns, since a CA or key planted there would be trusted by the demo build (which reads them
# only when the folder and files belong to the user and nobody else can write them).
if [ -L "$dir" ]; then
  echo "make-ca.sh: $dir is a symbolic link" >&2
  exit 1
fi
mkdir -p "$dir"
owner=$(stat -c %u "$dir")
if [ "$owner" != "$(id -u)" ]; then
  echo "make-ca.sh: $dir belongs to another user" >&2
  exit 1
fi
chmod 700 "$dir"

valid() { # file: a certificate that is still good for at least a day
  [ -s "$1" ] && openssl x509 -in "$1" -noout -checkend 86400 >/dev/null 2>&1
}

tmp=$(mktemp -d "$dir/.make-ca.XXXXXX")
trap 'rm -rf "$tmp"' EXIT INT TERM

new_ca=0
if ! valid "$dir/ca.pem" || [ ! -s "$dir/ca.key" ]; then
  openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$tmp/ca.key" -out "$tmp/ca.pem" -days 3650 -sha256 \
    -subj "/O=Qiv Video Demo/CN=Qiv Video Demo Test CA" \
    -addext "basicConstraints=critical,CA:TRUE,pathlen:0" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "subjectKeyIdentifier=hash" 2>"$tmp/log" || { cat "$tmp/log" >&2; exit 1; }
  mv -f "$tmp/ca.key" "$dir/ca.key"
  mv -f "$tmp/ca.pem" "$dir/ca.pem"
  new_ca=1
fi

if [ "$new_ca" = 1 ] || ! valid "$dir/server.pem" || [ ! -s "$dir/server.key" ] \
  || ! openssl verify -CAfile "$dir/ca.pem" "$dir/server.pem" >/dev/null 2>&1; then
  cat >"$tmp/leaf.ext" <<'EOF'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:qiv.test,DNS:*.qiv.test,DNS:user.qiv.test,DNS:*.idp.qiv.test
authorityKeyIdentifier=keyid
subjectKeyIdentifier=hash
EOF
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$tmp/server.key" -out "$tmp/server.csr" -subj "/O=Qiv Video Demo/CN=qiv.test" \
    2>"$tmp/log" || { cat "$tmp/log" >&2; exit 1; }
  # 825 days is the longest lifetime every TLS client accepts from a private CA.
  openssl x509 -req -in "$tmp/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -set_serial "0x$(openssl rand -hex 16)" -days 825 -sha256 -extfile "$tmp/leaf.ext" \
    -out "$tmp/server.pem" 2>"$tmp/log" || { cat "$tmp/log" >&2; exit 1; }
  mv -f "$tmp/server.key" "$dir/server.key"
  mv -f "$tmp/server.pem" "$dir/server.pem"
fi
chmod 644 "$dir/ca.pem" "$dir/server.pem"

if [ ! -s "$dir/update-key.pem" ] || [ ! -s "$dir/update-key.pub" ]; then
  openssl genpkey -algorithm ed25519 -out "$tmp/update-key.pem" 2>"$tmp/log" \
    || { cat "$tmp/log" >&2; exit 1; }
  # The last 32 bytes of the DER public key are the raw key.
  openssl pkey -in "$tmp/update-key.pem" -pubout -outform DER 2>"$tmp/log" | tail -c 32 \
    | od -An -v -tx1 | tr -d ' \n' >"$tmp/update-key.pub"
  [ "$(wc -c <"$tmp/update-key.pub")" -eq 64 ] || { echo "make-ca.sh: no update key" >&2; exit 1; }
  mv -f "$tmp/update-key.pem" "$dir/update-key.pem"
  mv -f "$tmp/update-key.pub" "$dir/update-key.pub"
fi
chmod 644 "$dir/update-key.pub"
