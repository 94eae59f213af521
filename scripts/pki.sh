#!/usr/bin/env bash
# The development PKI layout, made with `vorrelctl pki`: a CA, the daemon's certificate for
# this machine and client certificates, all ECDSA P-256. Files that already exist are kept,
# so running a command again changes nothing. vorrelctl is $VORRELCTL, else the one in
# build/default, else the one on PATH.
set -euo pipefail

usage() {
  cat <<'TEXT'
Usage:
  pki.sh init DIR           make DIR/ca.{crt,key}, DIR/vorrel.{crt,key} (the daemon's) and
                            DIR/client.{crt,key}
  pki.sh server DIR [NAME]  make DIR/NAME.{crt,key} (default NAME: vorrel), a daemon
                            certificate signed by the CA in DIR
  pki.sh client DIR NAME    make DIR/NAME.{crt,key}, a client certificate signed by the CA
                            in DIR

Daemon certificates name localhost, 127.0.0.1, ::1 and this host's name, plus the names and
addresses in PKI_HOSTS (space-separated). For other layouts use vorrelctl pki directly.
TEXT
}

repo=$(cd "$(dirname "$0")/.." && pwd)
if [ -n "${VORRELCTL:-}" ]; then
  ctl=$VORRELCTL
elif [ -x "$repo/build/default/src/ctl/vorrelctl" ]; then
  ctl=$repo/build/default/src/ctl/vorrelctl
elif command -v vorrelctl >/dev/null; then
  ctl=vorrelctl
else
  echo "pki.sh: no vorrelctl; build it: cmake --preset default && cmake --build --preset default --target vorrelctl" >&2
  exit 2
fi

# pair DIR NAME: whether both files of NAME exist (then nothing is made).
pair() { [ -f "$1/$2.crt" ] && [ -f "$1/$2.key" ]; }

ca() {
  pair "$1" ca || "$ctl" pki init "$1"
}

server() {
  local dir=$1 name=${2:-vorrel} host
  local sans=(localhost 127.0.0.1 ::1)
  host=$(hostname 2>/dev/null || true)
  if [[ -n $host && $host != localhost && $host =~ ^[A-Za-z0-9.-]+$ ]]; then sans+=("$host"); fi
  for h in ${PKI_HOSTS:-}; do sans+=("$h"); done
  pair "$dir" "$name" || "$ctl" pki server "$dir" "$name" --san "${sans[@]}"
}

client() {
  pair "$1" "$2" || "$ctl" pki client "$1" "$2"
}

[ $# -ge 1 ] || { usage >&2; exit 2; }
command=$1
shift
case $command in
  -h | --help | help) usage; exit 0 ;;
  init) [ $# -eq 1 ] || { usage >&2; exit 2; }; ca "$1"; server "$1"; client "$1" client ;;
  server) [ $# -ge 1 ] && [ $# -le 2 ] || { usage >&2; exit 2; }; server "$@" ;;
  client) [ $# -eq 2 ] || { usage >&2; exit 2; }; client "$1" "$2" ;;
  *) usage >&2; exit 2 ;;
esac
