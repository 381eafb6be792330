#!/usr/bin/env bash
# Configures a CMake preset: `scripts/configure-preset.sh <preset>`.
#
# When a build directory was configured with another compiler than its preset
# now names, CMake deletes the cache and keeps only the new compiler, silently
# dropping the preset's other settings: the test build would lose its
# sanitizers and its build type. Such a directory (or one already left in that
# state) is configured afresh; any other is configured as usual, so nothing is
# rebuilt that did not change.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="$1"
cache="build/$preset/CMakeCache.txt"
fresh=()
if [ -f "$cache" ]; then
  stale=$(python3 - "$preset" "$cache" <<'PY'
import json, os, sys
preset, cache = sys.argv[1], sys.argv[2]
want = {}
for p in json.load(open("CMakePresets.json"))["configurePresets"]:
    if p["name"] == preset:
        want = p.get("cacheVariables", {})
have = {}
for line in open(cache, errors="replace"):
    if ":" in line and "=" in line and not line.startswith(("#", "//")):
        key, value = line.rstrip("\n").split("=", 1)
        have[key.split(":", 1)[0]] = value
stale = False
for key in ("CMAKE_C_COMPILER", "CMAKE_CXX_COMPILER"):
    if key in want and os.path.basename(have.get(key, "")) != os.path.basename(want[key]):
        stale = True
if "CMAKE_BUILD_TYPE" in want and have.get("CMAKE_BUILD_TYPE", "") != want["CMAKE_BUILD_TYPE"]:
    stale = True
print("1" if stale else "0")
PY
)
  if [ "$stale" = "1" ]; then
    echo "configure-preset: build/$preset was configured with other settings; configuring it afresh" >&2
    fresh=(--fresh)
  fi
fi
cmake --preset "$preset" "${fresh[@]}" >/dev/null
