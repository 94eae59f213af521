#!/usr/bin/env bash
# Sets up this machine and runs every test: the default build, the AddressSanitizer +
# UndefinedBehaviorSanitizer build and the ThreadSanitizer build. Exits non-zero when any build
# or test fails; each ctest run prints its summary.
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh || exit 1

jobs=$(nproc)
status=0
for preset in ${VORREL_PRESETS:-default asan tsan}; do
  echo "=== ${preset}: configure and build"
  if ! cmake --preset "$preset" >/dev/null || ! cmake --build --preset "$preset" -j "$jobs"; then
    echo "=== ${preset}: build failed"
    status=1
    continue
  fi
  echo "=== ${preset}: test"
  if ! ctest --preset "$preset" -j "$jobs"; then
    status=1
  fi
done
exit $status
