#!/usr/bin/env bash
# Configures (once) and builds Korvane into build/ with Ninja: every target, or
# only the targets named as arguments (./run.sh builds just the two programs).
# KORVANE_WERROR=ON (as ./test.sh sets it) or OFF switches warnings as errors
# on or off in the build tree; unset, the tree keeps what it had.
# KORVANE_JOBS sets the number of compile jobs (default: the number of cores).
# BUILD_TYPE (default RelWithDebInfo), CC/CXX and KORVANE_CMAKE_ARGS (more
# arguments for CMake) take effect when the build tree is first configured.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  # shellcheck disable=SC2086 # KORVANE_CMAKE_ARGS is a list of arguments
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} ${KORVANE_CMAKE_ARGS:-}
fi
if [ -n "${KORVANE_WERROR:-}" ]; then
  cmake -S . -B "$BUILD_DIR" -DKORVANE_WERROR="$KORVANE_WERROR" >/dev/null
fi
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$BUILD_DIR" -j "${KORVANE_JOBS:-$(nproc)}" "${targets[@]}"
