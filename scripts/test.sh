#!/usr/bin/env bash
# Sets up this machine and runs every test: the default build, the AddressSanitizer +
# UndefinedBehaviorSanitizer build, the ThreadSanitizer build and the fuzz targets (clang,
# each run for a bounded time from its seed corpus). Exits non-zero when any build or test
# fails; each ctest run prints its summary, and one overall summary across the builds (which
# build failed, which tests) comes last.
#
# VORREL_PRESETS picks the builds (default: "default asan tsan fuzz"); VORREL_FUZZ_SECONDS
# sets how long each fuzz target runs (default 30 s, 20 s on a machine of two cores or fewer).
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh || exit 1

jobs=$(nproc)
if [ -n "${VORREL_FUZZ_SECONDS:-}" ]; then
  fuzz_seconds=$VORREL_FUZZ_SECONDS
elif [ "$jobs" -le 2 ]; then
  fuzz_seconds=20
else
  fuzz_seconds=30
fi
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

status=0
summary=()
start=$SECONDS
for preset in ${VORREL_PRESETS:-default asan tsan fuzz}; do
  began=$SECONDS
  configure=(cmake --preset "$preset")
  if [ "$preset" = fuzz ]; then
    configure+=("-DVORREL_FUZZ_SECONDS=$fuzz_seconds")
  fi
  echo "=== ${preset}: configure and build"
  if ! "${configure[@]}" >/dev/null || ! cmake --build --preset "$preset" -j "$jobs"; then
    echo "=== ${preset}: build failed"
    summary+=("${preset}: BUILD FAILED")
    status=1
    continue
  fi
  echo "=== ${preset}: test"
  log="$logs/$preset.log"
  ctest --preset "$preset" -j "$jobs" 2>&1 | tee "$log"
  result=${PIPESTATUS[0]}
  took=$((SECONDS - began))
  if [ "$result" -eq 0 ]; then
    count=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -n 1)
    summary+=("${preset}: all ${count:-0} tests passed (${took} s)")
  else
    status=1
    # ctest lists each failed test as "  NN - name (Failed)" after "The following tests FAILED:".
    failed=$(sed -n '/The following tests FAILED:/,$p' "$log" | sed -n 's/^[[:space:]]*[0-9]* - //p')
    if [ -z "$failed" ]; then
      summary+=("${preset}: TESTS FAILED (ctest exit status ${result}; ${took} s)")
    else
      summary+=("${preset}: TESTS FAILED (${took} s):")
      while IFS= read -r line; do summary+=("    $line"); done <<<"$failed"
    fi
  fi
done

echo
echo "=== summary ($((SECONDS - start)) s)"
for line in "${summary[@]}"; do echo "$line"; done
if [ "$status" -eq 0 ]; then
  echo "=== all builds and tests passed"
else
  echo "=== FAILED"
fi
exit $status
