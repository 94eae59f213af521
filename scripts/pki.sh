#!/usr/bin/env bash
# A small PKI for development and tests, made with the openssl command: a CA, the daemon's
# certificate and client certificates, all ECDSA P-256. Files that already exist are kept, so
# running a command again changes nothing.
set -euo pipefail

usage() {
  cat <<'TEXT'
Usage:
  pki.sh init DIR           make DIR/ca.{crt,key}, DIR/vorrel.{crt,key} (the daemon's) and
                            DIR/client.{crt,key}
  pki.sh server DIR         make DIR/vorrel.{crt,key}, signed by DIR/ca
  pki.sh client DIR NAME    make DIR/NAME.{crt,key}, a client certificate signed by DIR/ca

The CA is valid for 10 years, the other certificates for 825 days. The daemon's certificate
names localhost, 127.0.0.1, ::1 and this host's name, plus the names and addresses in
PKI_HOSTS (space-separated). Client certificates carry the clientAuth extended key usage and
the common name NAME. Existing files are never overwritten.
TEXT
}

ca_days=3650
leaf_days=825

die() {
  echo "pki.sh: $*" >&2
  exit 2
}

serial() { echo "0x$(openssl rand -hex 16)"; }

make_ca() {
  local dir=$1
  [ -f "$dir/ca.crt" ] && [ -f "$dir/ca.key" ] && return 0
  [ -f "$dir/ca.crt" ] || [ -f "$dir/ca.key" ] && die "$dir holds only half of the CA"
  openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -keyout "$dir/ca.key" -out "$dir/ca.crt" -days "$ca_days" -subj "/CN=vorrel development CA" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  echo "made $dir/ca.crt"
}

# sign DIR NAME SUBJECT EXTENSIONS: a key and a certificate signed by the CA.
sign() {
  local dir=$1 name=$2 subject=$3 extensions=$4
  [ -f "$dir/$name.crt" ] && [ -f "$dir/$name.key" ] && return 0
  [ -f "$dir/$name.crt" ] || [ -f "$dir/$name.key" ] && die "$dir holds only half of $name"
  [ -f "$dir/ca.crt" ] && [ -f "$dir/ca.key" ] || die "no CA in $dir (run: pki.sh init $dir)"
  local tmp
  tmp=$(mktemp -d)
  printf '%s\n' "$extensions" >"$tmp/ext"
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -keyout "$tmp/key" -out "$tmp/csr" -subj "$subject" 2>/dev/null
  openssl x509 -req -in "$tmp/csr" -CA "$dir/ca.crt" -CAkey "$dir/ca.key" -set_serial "$(serial)" \
    -days "$leaf_days" -sha256 -extfile "$tmp/ext" -out "$tmp/crt" 2>/dev/null
  mv "$tmp/key" "$dir/$name.key"
  mv "$tmp/crt" "$dir/$name.crt"
  rm -rf "$tmp"
  echo "made $dir/$name.crt"
}

make_server() {
  local dir=$1 names="DNS:localhost,IP:127.0.0.1,IP:::1" host
  host=$(hostname 2>/dev/null || true)
  if [ -n "$host" ] && [ "$host" != localhost ]; then names="$names,DNS:$host"; fi
  for h in ${PKI_HOSTS:-}; do
    if [[ $h =~ ^[0-9.]+$ || $h == *:* ]]; then names="$names,IP:$h"; else names="$names,DNS:$h"; fi
  done
  sign "$dir" vorrel "/CN=vorrel" "basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=$names"
}

make_client() {
  local dir=$1 name=$2
  [[ $name =~ ^[A-Za-z0-9._-]+$ ]] || die "client name must be letters, digits, '.', '_' or '-'"
  [ "$name" = ca ] || [ "$name" = vorrel ] && die "client name $name is taken"
  sign "$dir" "$name" "/CN=$name" "basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=clientAuth"
}

[ $# -ge 1 ] || { usage >&2; exit 2; }
command=$1
shift
case $command in
  -h | --help | help)
    usage
    exit 0
    ;;
  init | server | client) ;;
  *)
    usage >&2
    exit 2
    ;;
esac
[ $# -ge 1 ] || { usage >&2; exit 2; }
dir=$1
umask 077
mkdir -p "$dir"
case $command in
  init)
    [ $# -eq 1 ] || { usage >&2; exit 2; }
    make_ca "$dir"
    make_server "$dir"
    make_client "$dir" client
    ;;
  server)
    [ $# -eq 1 ] || { usage >&2; exit 2; }
    make_server "$dir"
    ;;
  client)
    [ $# -eq 2 ] || { usage >&2; exit 2; }
    make_client "$dir" "$2"
    ;;
esac
