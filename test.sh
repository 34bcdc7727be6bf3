#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
./scripts/build.sh
# Each fuzz target for two seconds (clang build in build-fuzz/); a long run is
# scripts/fuzz.sh --seconds 600.
./scripts/fuzz.sh --seconds 2
cd "${BUILD_DIR:-build}"
ctest --output-on-failure -j "$(nproc)" --timeout 600
