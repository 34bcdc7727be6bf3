#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
./scripts/build.sh
# Each fuzz target for two seconds where clang is installed (its own build in
# build-fuzz/); the long run is scripts/fuzz.sh --seconds 600 --parallel 4.
if command -v clang++-14 >/dev/null || command -v clang++ >/dev/null; then
  ./scripts/fuzz.sh --seconds 2
fi
cd "${BUILD_DIR:-build}"
ctest --output-on-failure -j "$(nproc)" --timeout 600
