#!/usr/bin/env bash
# Sets up this machine, builds vorrel and starts it with mutual TLS on 127.0.0.1:1337, using a
# development PKI in ./dev-pki (made on first use; git-ignored). Extra arguments are passed to
# the daemon, e.g. --loglevel debug or --json.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target vorrel -j "$(nproc)"

pki=dev-pki
if [ ! -f "$pki/ca.crt" ]; then
  bash scripts/pki.sh init "$pki"
fi

exec build/default/src/vorrel --address 127.0.0.1 --port 1337 \
  --ca "$pki/ca.crt" --cert "$pki/vorrel.crt" --key "$pki/vorrel.key" "$@"
