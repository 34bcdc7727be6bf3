#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
# KORVANE_JOBS: compile jobs (default: the number of cores);
# KORVANE_TEST_JOBS: tests run at once (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
KORVANE_WERROR=ON ./scripts/build.sh  # a compiler warning fails the build
# Each fuzz target for twenty seconds, four at a time, where clang is
# installed (its own build in build-fuzz/); the long run is
# scripts/fuzz.sh --seconds 600 --parallel 4.
if command -v clang++-14 >/dev/null || command -v clang++ >/dev/null; then
  ./scripts/fuzz.sh --seconds 20 --parallel 4
fi
cd "${BUILD_DIR:-build}"
ctest --output-on-failure -j "${KORVANE_TEST_JOBS:-$(nproc)}" --timeout 600
