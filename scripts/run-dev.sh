#!/usr/bin/env bash
# Sets up this machine, builds vorrel and vorrelctl and starts the daemon with mutual TLS on
# 127.0.0.1:1337, using a development PKI in ./dev-pki made with `vorrelctl pki` on first use
# (git-ignored). Extra arguments are passed to the daemon, e.g. --loglevel debug or --json.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target vorrel vorrelctl -j "$(nproc)"

VORRELCTL=build/default/src/ctl/vorrelctl bash scripts/pki.sh init dev-pki

exec build/default/src/vorrel --address 127.0.0.1 --port 1337 \
  --ca dev-pki/ca.crt --cert dev-pki/vorrel.crt --key dev-pki/vorrel.key "$@"
