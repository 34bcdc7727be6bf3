#!/usr/bin/env bash
# Runs the whole suite several times in a row on a machine kept busy, as CI
# on a shared machine may be: ctest at twice as many tests at once as there
# are cores, while one busy loop per core (started and stopped here) takes
# every core too. A test that fails only here waits on something with a
# deadline too short, or races; mend it by its cause.
#
#   scripts/stress-test.sh [ctest arguments]    # e.g. -R 'Server|services_'
#
# Builds first (scripts/build.sh, before the load starts), then for each run
# prints its wall time, the failed tests and the ten slowest; the log of run
# N is <build>/Testing/stress-run-N.log. Exits non-zero when any run failed.
#
# Environment: STRESS_RUNS (default 3), STRESS_JOBS (tests at once, default
# twice the cores), STRESS_HOGS (busy loops, default the cores), BUILD_DIR
# (default build), KORVANE_JOBS (compile jobs), STRESS_SKIP_BUILD=1 (run
# what the build tree holds).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
cores=$(nproc)
runs=${STRESS_RUNS:-3}
jobs=${STRESS_JOBS:-$((2 * cores))}
hogs=${STRESS_HOGS:-$cores}

[ "${STRESS_SKIP_BUILD:-}" = 1 ] || KORVANE_WERROR=${KORVANE_WERROR:-ON} ./scripts/build.sh

hog_pids=()
stop_hogs() {
  local p
  for p in "${hog_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${hog_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  hog_pids=()
}
trap stop_hogs EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
for ((i = 0; i < hogs; i++)); do
  (while :; do :; done) &
  hog_pids+=($!)
done
echo "stress-test: $runs runs of the suite at ctest -j$jobs, $hogs busy loops on $cores cores"

# "12/770 Test #713: Name .......   Passed   39.14 sec" -> "39.14 Name"
slowest() {
  sed -nE 's/^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: +([^ ]+) .*(Passed|Failed|Timeout|Exception[^ ]*|Not Run)[^0-9]*([0-9.]+) sec.*/\3 \1/p' "$1" |
    sort -rn | sed -n '1,10p'  # reads all: head would leave sort a broken pipe, which pipefail makes an exit
}

status=0
for ((run = 1; run <= runs; run++)); do
  log=$PWD/$build/Testing/stress-run-$run.log
  mkdir -p "$(dirname "$log")"
  t0=$(date +%s.%N)
  rc=0
  (cd "$build" && ctest -j "$jobs" --timeout 600 --output-on-failure "$@") >"$log" 2>&1 || rc=$?
  t1=$(date +%s.%N)
  summary=$(grep -E '^[0-9]+% tests passed' "$log" || echo "no summary (ctest exit status $rc)")
  printf '\nrun %d: %s, wall time %.1f s (log: %s)\n' "$run" "$summary" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" "$log"
  if [ "$rc" -ne 0 ]; then
    status=1
    sed -n '/The following tests FAILED:/,/^Errors while running/p' "$log" | sed '/^Errors while running/d'
  fi
  echo "  slowest ten:"
  slowest "$log" | awk '{ printf "    %8.2f s  %s\n", $1, $2 }'
done
exit "$status"
