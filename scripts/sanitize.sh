#!/usr/bin/env bash
# Builds the whole suite with a sanitizer in a build tree of its own and runs
# it; any report of the sanitizer fails the run.
#
#   scripts/sanitize.sh thread  [ctest arguments]   # ThreadSanitizer, in build-tsan/
#   scripts/sanitize.sh address [ctest arguments]   # AddressSanitizer and
#                                                    # UndefinedBehaviorSanitizer, in build-asan/
#   scripts/sanitize.sh selftest                     # proves that a report of a program a
#                                                    # test starts fails the address run
#
# ctest arguments narrow the run, for instance -R 'dal_|ServerStop'. The
# build uses SANITIZE_JOBS compile jobs (default: KORVANE_JOBS, else the
# number of cores), the run SANITIZE_TEST_JOBS tests at once (default:
# KORVANE_TEST_JOBS, else half the cores; instrumented tests are slow and
# time-sensitive tests suffer on a crowded machine). SANITIZE_BUILD_DIR
# names another build tree.
#
# Every instrumented process writes its reports to a file of its own under
# <build>/sanitizer-reports: the tests start korvane-server, korvane-agent
# and the fuzz replays as programs of their own, whose standard error often
# goes to a file of a temporary tree that the test deletes. GCC's
# UndefinedBehaviorSanitizer runtime, when loaded as a shared library beside
# AddressSanitizer's, writes to standard error whatever UBSAN_OPTIONS says,
# and linking only it statically sends AddressSanitizer's reports there
# instead: the address build links both runtimes statically into each
# program, where each honours its own log_path. The script prints every
# report after the run and fails when there is one, whatever the tests said.
#
# selftest builds korvane-server with undefined behaviour planted after its
# log has closed (the CMake option KORVANE_PLANT_STOP_UB) in a tree of its
# own (build-asan-selftest/), runs one test that starts and stops it under
# "address", and fails unless that run failed with the report collected.
set -euo pipefail
cd "$(dirname "$0")/.."

kind=${1:-}
shift || true
cores=$(nproc)
jobs=${SANITIZE_JOBS:-${KORVANE_JOBS:-$cores}}
test_jobs=${SANITIZE_TEST_JOBS:-${KORVANE_TEST_JOBS:-$((cores > 1 ? cores / 2 : 1))}}

if [ "$kind" = selftest ]; then
  build=${SANITIZE_BUILD_DIR:-build-asan-selftest}
  test=ServerProcess.StartsLogsAndStopsInOrderOnTerm
  log=$(mktemp)
  trap 'rm -f "$log"' EXIT
  echo "sanitize.sh selftest: korvane-server with undefined behaviour in its stop path, in $build/"
  status=0
  SANITIZE_BUILD_DIR=$build SANITIZE_CMAKE_ARGS=-DKORVANE_PLANT_STOP_UB=ON \
    SANITIZE_TARGETS="korvane-server server_server_process_test" \
    "$0" address -R "^$test\$" >"$log" 2>&1 || status=$?
  reports=$build/sanitizer-reports
  if [ "$status" -ne 0 ] && grep -qs 'main.cpp:.*runtime error: signed integer overflow' "$reports"/ubsan.*; then
    echo "sanitize.sh selftest: passed (the address run failed with the server's report in $reports/)"
    exit 0
  fi
  tail -n 60 "$log"
  echo "sanitize.sh selftest: FAILED: the address run ended with status $status and" \
    "$(ls "$reports"/ubsan.* 2>/dev/null | wc -l) UndefinedBehaviorSanitizer report(s) in $reports/" >&2
  exit 1
fi

case "$kind" in
  thread)
    build=${SANITIZE_BUILD_DIR:-build-tsan}
    flags="-fsanitize=thread -fno-omit-frame-pointer"
    link="-fsanitize=thread"
    ;;
  address)
    build=${SANITIZE_BUILD_DIR:-build-asan}
    flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
    link="-fsanitize=address,undefined -static-libasan -static-libubsan"
    ;;
  *)
    sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
    ;;
esac

# Configured on every run, so that a tree made with other flags is brought
# to these (which rebuilds it).
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$link" -DCMAKE_SHARED_LINKER_FLAGS="$link" \
  -DKORVANE_BUILD_BENCH=OFF -DKORVANE_PLANT_STOP_UB=OFF ${SANITIZE_CMAKE_ARGS:-} >/dev/null
targets=()
for t in ${SANITIZE_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$build" -j "$jobs" "${targets[@]}"

reports=$PWD/$build/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
export TSAN_OPTIONS=${TSAN_OPTIONS:-"second_deadlock_stack=1 history_size=4"}" log_path=$reports/tsan"
export ASAN_OPTIONS=${ASAN_OPTIONS:-"detect_stack_use_after_return=1:strict_init_order=1"}":log_path=$reports/asan"
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-"print_stacktrace=1:halt_on_error=1"}":log_path=$reports/ubsan"
cd "$build"
status=0
ctest --output-on-failure -j "$test_jobs" --timeout 1200 "$@" || status=$?

found=$(find "$reports" -type f | sort)
if [ -n "$found" ]; then
  for f in $found; do
    echo "==== $f"
    cat "$f"
  done
  echo "sanitize.sh: $(echo "$found" | wc -l) process(es) wrote sanitizer reports (above)" >&2
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
