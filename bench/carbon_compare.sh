#!/usr/bin/env bash
# korvane-server's intake beside a carbon cache's, in one sitting on the same
# machine: each shape is sent to a fresh korvane-server and then to a fresh
# carbon cache by korvane_fleet_bench (--mode intake, --mode carbon), both
# from their first sample (every series is created in the first round).
#
#   bench/carbon_compare.sh [short|long|all]
#
# short: 100,000 series (1,640 agents x 61) at 2,000 samples/s and 500,000
#        series (8,197 x 61) at 10,000 samples/s, 150 s each (3 samples a series);
# long:  100,000 series at 2,000 samples/s for LONG_SECONDS (600).
# BUILD_DIR: the build tree holding the benchmark (build-rel).
# Every run's files are kept until the comparison ends, in a folder of its
# own under TMPDIR, then removed: ext4 without a journal steps over every
# inode freed in the last minutes when it allocates one, so a run that
# starts right after another removed its 200,000 to 1,000,000 files pays
# up to a fifth more CPU for its new files (seen as recently_deleted in a
# profile). Free disk needed: about 0.9 GB for the 100,000-series pair,
# 4.5 GB of series files and 2.6 GB of whisper files (50 s points for six
# hours, 5 KiB a file) for the 500,000-series pair.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-rel}
runs=$(mktemp -d "${TMPDIR:-/tmp}/korvane-carbon-compare-XXXXXX")
trap 'rm -rf "$runs"' EXIT
export TMPDIR="$runs"
LONG_SECONDS=${LONG_SECONDS:-600}
what=${1:-short}
bench="$BUILD_DIR/bench/korvane_fleet_bench"
[ -x "$bench" ] || { echo "build $bench first" >&2; exit 1; }
[ -x /usr/bin/carbon-cache ] || { echo "carbon-cache is not installed (graphite-carbon)" >&2; exit 1; }

side_by_side() {  # agents seconds
  echo "== $1 agents x 61 series, one sample per series every 50 s, $2 s =="
  "$bench" --mode intake --agents "$1" --seconds "$2" --keep
  "$bench" --mode carbon --agents "$1" --seconds "$2" --keep
}

case "$what" in
  short) side_by_side 1640 150; side_by_side 8197 150 ;;
  long) side_by_side 1640 "$LONG_SECONDS" ;;
  all) side_by_side 1640 150; side_by_side 8197 150; side_by_side 1640 "$LONG_SECONDS" ;;
  *) echo "usage: $0 [short|long|all]" >&2; exit 2 ;;
esac
