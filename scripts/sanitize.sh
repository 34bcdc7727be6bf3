#!/usr/bin/env bash
# Builds the whole suite with a sanitizer in a build tree of its own and runs
# it; any report of the sanitizer fails the test that caused it.
#
#   scripts/sanitize.sh thread  [ctest arguments]   # ThreadSanitizer, in build-tsan/
#   scripts/sanitize.sh address [ctest arguments]   # AddressSanitizer and
#                                                    # UndefinedBehaviorSanitizer, in build-asan/
#
# ctest arguments narrow the run, for instance -R 'dal_|ServerStop'. The
# build uses SANITIZE_JOBS compile jobs (default: the number of cores), the
# run SANITIZE_TEST_JOBS tests at once (default: half the cores; instrumented
# tests are slow and time-sensitive tests suffer on a crowded machine).
#
# Every instrumented process writes its reports to a file of its own under
# <build>/sanitizer-reports: the tests start korvane-server, korvane-agent
# and the fuzz replays as programs of their own, whose standard error often
# goes to a file of a temporary tree. The script prints every report after
# the run and fails when there is one, whatever the tests said.
set -euo pipefail
cd "$(dirname "$0")/.."

kind=${1:-}
shift || true
case "$kind" in
  thread)
    build=${SANITIZE_BUILD_DIR:-build-tsan}
    flags="-fsanitize=thread -fno-omit-frame-pointer"
    link="-fsanitize=thread"
    ;;
  address)
    build=${SANITIZE_BUILD_DIR:-build-asan}
    flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
    link="-fsanitize=address,undefined"
    ;;
  *)
    sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
    ;;
esac

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$link" -DCMAKE_SHARED_LINKER_FLAGS="$link" \
    -DKORVANE_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" -j "${SANITIZE_JOBS:-$(nproc)}"

cores=$(nproc)
reports=$PWD/$build/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
export TSAN_OPTIONS=${TSAN_OPTIONS:-"second_deadlock_stack=1 history_size=4"}" log_path=$reports/tsan"
export ASAN_OPTIONS=${ASAN_OPTIONS:-"detect_stack_use_after_return=1:strict_init_order=1"}":log_path=$reports/asan"
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-"print_stacktrace=1"}":log_path=$reports/ubsan"
cd "$build"
status=0
ctest --output-on-failure -j "${SANITIZE_TEST_JOBS:-$(( cores > 1 ? cores / 2 : 1 ))}" --timeout 1200 "$@" || status=$?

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
