#!/usr/bin/env bash
# Runs the test suite (`scripts/run-tests.sh <jobs> [ctest arguments]`) so
# that its last line is ctest's verdict: the per-label time table that ctest
# prints after the verdict goes to build/test/test-times.txt, the count of
# test cases comes before the verdict, and on a failure the list of failed
# tests follows it.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs="${1:-2}"
build=build/test
times="$build/test-times.txt"

# On a fresh build ctest knows no test's length and starts them in the
# order listed, so a long entry that happens to come last runs alone while
# the other slots sit idle. Seed it with the lengths of a past run
# (tests/ctest-costs.txt, refreshed by copying the file below after a full
# run): the longest entries then start first. Entries it does not name
# start as before.
costs="$build/Testing/Temporary/CTestCostData.txt"
if [ ! -s "$costs" ] && [ -s tests/ctest-costs.txt ]; then
  mkdir -p "$(dirname "$costs")"
  cp tests/ctest-costs.txt "$costs"
fi

out=$(mktemp)
trap 'rm -f "$out"' EXIT
# Everything up to the verdict is shown as it comes; the rest is reordered.
ctest --preset test -j "$jobs" "${@:2}" 2>&1 | tee "$out" |
  awk 'held { next } /^[0-9]+% tests passed/ { held = 1; next } { print; fflush() }'
ctest_status=${PIPESTATUS[0]}

awk '/^Label Time Summary:/,/^Total Test time/' "$out" >"$times"
echo
grep -m1 '^Total Test time' "$out" || true
echo "per-label times: $times"
bash scripts/test_summary.sh "$build"
echo
grep -m1 '^[0-9]*% tests passed' "$out" || echo "ctest printed no verdict"
if [ "$ctest_status" -ne 0 ]; then
  # What ctest printed after its time table: the failed tests.
  awk 'after; /^Total Test time/ { after = 1 }' "$out" | sed '/^$/d'
fi
exit "$ctest_status"
