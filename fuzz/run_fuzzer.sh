#!/bin/sh
# Runs one fuzz target for a bounded time: run_fuzzer.sh BINARY SEEDS WORK SECONDS.
# The target starts from the seed inputs kept in the repository (SEEDS, which also holds the
# inputs of every crash found so far, so each is replayed first) plus what earlier runs in this
# build found (WORK/corpus, the only folder libFuzzer writes to). Prints one line with the
# number of executions; on a failure also the end of the fuzzer's output, which names the
# input that failed (kept under WORK/artifacts).
set -u
bin=$1
seeds=$2
work=$3
seconds=$4
name=$(basename "$bin")
mkdir -p "$work/corpus" "$work/artifacts"
log="$work/last.log"
"$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/" "$work/corpus" "$seeds" >"$log" 2>&1
status=$?
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
secs=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -n 1)
echo "fuzz $name: ${runs:-?} executions in ${secs:-?} s, exit status $status"
if [ "$status" -ne 0 ]; then
  tail -n 60 "$log"
fi
exit "$status"
