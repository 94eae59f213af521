#!/usr/bin/env bash
# Counts per call and per handshake that a loaded host cannot disturb: user-space instructions
# (callgrind) and system calls (strace), for the built daemon beside the bare TLS server of
# perf_bench, which answers the same small call with the same bytes.
#
#   tests/bench/counters.sh [BUILD_DIR] [CALLS] [HANDSHAKES]
#
# Each server is started under callgrind, warmed up, its counters zeroed, then measured over
# CALLS sequential small calls on one connection and, separately, HANDSHAKES new connections
# (each a handshake, one small call and the close). System calls are counted the same way
# without valgrind. COUNTERS_DAEMON=PATH measures another build of the daemon (an earlier
# commit, say) instead of BUILD_DIR's. Needs valgrind and strace.
set -euo pipefail

build=${1:-build/default}
calls=${2:-2000}
handshakes=${3:-100}
bench="$build/tests/bench/perf_bench"
daemon="${COUNTERS_DAEMON:-$build/src/vorrel}"
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
bash "$here/../../scripts/pki.sh" init "$work/pki" >/dev/null

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

wait_port() {
  for _ in $(seq 600); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "server on port $1 did not start" >&2
  return 1
}

# start SERVER PORT PREFIX...: the daemon or the bare server on PORT, under PREFIX.
start() {
  local server=$1 port=$2
  shift 2
  if [ "$server" = bare ]; then
    "$@" "$bench" --bare-server "$work/pki" "$port" >"$work/server.log" 2>&1 &
  else
    "$@" "$daemon" --ca "$work/pki/ca.crt" --cert "$work/pki/vorrel.crt" \
      --key "$work/pki/vorrel.key" --address 127.0.0.1 --port "$port" --loglevel warn \
      >"$work/server.log" 2>&1 &
  fi
  pid=$!
  wait_port "$port"
}

stop() {
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
}

# instructions SERVER: instructions per call and per handshake.
instructions() {
  local server=$1 port out
  port=$(free_port)
  start "$server" "$port" valgrind --tool=callgrind --callgrind-out-file="$work/cg.%p"
  "$bench" --calls "$work/pki" "$port" 200
  "$bench" --handshakes "$work/pki" "$port" 10
  local per=()
  for what in calls handshakes; do
    local n=$calls
    [ "$what" = handshakes ] && n=$handshakes
    callgrind_control -z "$pid" >/dev/null 2>&1
    "$bench" --"$what" "$work/pki" "$port" "$n"
    rm -f "$work"/cg.*.[0-9]*
    callgrind_control -d "$pid" >/dev/null 2>&1
    out=$(ls "$work"/cg.*.[0-9]* | head -1)
    per+=("$(awk -v n="$n" '/^summary:/ {printf "%.0f", $2 / n}' "$out")")
  done
  stop
  echo "${per[0]} ${per[1]}"
}

# syscalls SERVER: system calls per call and per handshake.
syscalls() {
  local server=$1 port
  port=$(free_port)
  start "$server" "$port"
  "$bench" --calls "$work/pki" "$port" 200
  local per=()
  for what in calls handshakes; do
    local n=$calls
    [ "$what" = handshakes ] && n=$handshakes
    strace -f -c -o "$work/strace" -p "$pid" 2>/dev/null &
    local tracer=$!
    sleep 0.5
    "$bench" --"$what" "$work/pki" "$port" "$n"
    sleep 0.3
    kill -INT "$tracer"
    wait "$tracer" 2>/dev/null || true
    per+=("$(awk -v n="$n" '/^100.00/ {printf "%.2f", $4 / n}' "$work/strace")")
  done
  stop
  echo "${per[0]} ${per[1]}"
}

read -r bi bhi < <(instructions bare)
read -r di dhi < <(instructions daemon)
read -r bs bhs < <(syscalls bare)
read -r ds dhs < <(syscalls daemon)
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2fx", b / a }'; }
printf '| %-40s | %12s | %12s | %7s |\n' "" "bare TLS" "daemon" "ratio"
printf '|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..42})" "$(printf -- '-%.0s' {1..14})" \
  "$(printf -- '-%.0s' {1..14})" "$(printf -- '-%.0s' {1..9})"
printf '| %-40s | %12s | %12s | %7s |\n' "user-space instructions per call" "$bi" "$di" "$(ratio "$bi" "$di")"
printf '| %-40s | %12s | %12s | %7s |\n' "user-space instructions per handshake" "$bhi" "$dhi" "$(ratio "$bhi" "$dhi")"
printf '| %-40s | %12s | %12s | %7s |\n' "system calls per call" "$bs" "$ds" "$(ratio "$bs" "$ds")"
printf '| %-40s | %12s | %12s | %7s |\n' "system calls per handshake" "$bhs" "$dhs" "$(ratio "$bhs" "$dhs")"
