#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Korvane
# needs; with --programs, only those that building and running the programs need.
# Idempotent: when everything is present it only asks dpkg, says so in one
# line and returns.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config ccache git
  # libraries linked by the programs
  libsqlite3-dev nlohmann-json3-dev libboost-dev libcurl4-openssl-dev
  libspdlog-dev libfmt-dev libpq-dev libmariadb-dev libmongoc-dev libbson-dev
  libpugixml-dev libssl-dev zlib1g-dev libre2-dev
  # configuring the build tree, which declares the tests and benchmarks too
  libgtest-dev libgmock-dev libbenchmark-dev python3
)
# What building and running the tests needs besides. ./run.sh, which builds
# only the two programs, passes --programs and goes without them.
TEST_PACKAGES=(
  # tests and benchmarks
  sqlite3 curl openssl
  nginx-light procps
  # the kill steps of the storage guard (tests/dal/kill_steps_test.py)
  strace
  # fuzz targets (scripts/fuzz.sh): clang with its libFuzzer and sanitizer runtimes
  clang-14 libclang-rt-14-dev
  # real servers started by the service monitor tests
  redis-server memcached haproxy php-fpm postgresql-15 mariadb-server
  # the SMTP server of the alerting tests
  python3-aiosmtpd
  # the browser of the web interface tests (tests/pages), driven headless
  chromium
)

if [ "${1:-}" != --programs ]; then PACKAGES+=("${TEST_PACKAGES[@]}"); fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# npm installs the browser libraries pinned by share/web/package-lock.json
# during the build. A machine whose Node.js comes from elsewhere keeps it.
if ! command -v npm >/dev/null; then missing+=(nodejs npm); fi

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: every package is installed"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
# Through env: sudo does not pass the caller's environment on.
APT=($SUDO env DEBIAN_FRONTEND=noninteractive apt-get)
# apt's own lines show its progress (the lists read, each package fetched,
# unpacked and set up): a first install takes minutes.
echo "install-deps: apt-get update"
"${APT[@]}" update
echo "install-deps: apt-get install (${#missing[@]} packages and what they need)"
"${APT[@]}" install -y --no-install-recommends "${missing[@]}"
echo "install-deps: done"
