#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
# KORVANE_JOBS: compile jobs (default: the number of cores);
# KORVANE_TEST_JOBS: tests run at once (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
KORVANE_WERROR=ON ./scripts/build.sh  # a compiler warning fails the build
clangxx=$(command -v clang++-14 || command -v clang++ || true)
if [ -n "$clangxx" ]; then
  # The two programs build with clang as well (a compile check in
  # build-clang/: no optimisation, no debugging information), so that code
  # only GCC takes cannot creep in unseen.
  BUILD_DIR=build-clang BUILD_TYPE=Debug CXX="$clangxx" CC="${clangxx/clang++/clang}" KORVANE_WERROR=ON \
    KORVANE_CMAKE_ARGS="-DCMAKE_C_FLAGS_DEBUG=-O0 -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DKORVANE_BUILD_TESTS=OFF -DKORVANE_BUILD_BENCH=OFF" \
    ./scripts/build.sh korvane-server korvane-agent
fi
# Each fuzz target for twenty seconds, four at a time, where clang is
# installed (its own build in build-fuzz/); the long run is
# scripts/fuzz.sh --seconds 600 --parallel 4.
if [ -n "$clangxx" ]; then
  ./scripts/fuzz.sh --seconds 20 --parallel 4
fi
cd "${BUILD_DIR:-build}"
ctest --output-on-failure -j "${KORVANE_TEST_JOBS:-$(nproc)}" --timeout 600
