#!/usr/bin/env bash
# After `ctest`: how many GoogleTest cases the suites that ctest ran hold, so
# that a run's test count can be compared with an earlier one (ctest itself
# counts one entry per suite; see cmake/BrenvikTestSuites.cmake).
set -euo pipefail
build="${1:-build/test}"
total=0
executables=0
while IFS= read -r f; do
  n=$(sed -n 's/^set(BRENVIK_SUITE_CASES \([0-9]*\))$/\1/p' "$f")
  [ -n "$n" ] || continue
  total=$((total + n))
  executables=$((executables + 1))
done < <(find "$build" -name '*_suites.cmake' -not -name '*_include.cmake')
echo "test cases in the suites: $total, in $executables test executables"
