#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Korvane needs.
# Idempotent: when everything is present it only asks dpkg and returns.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config ccache git
  # libraries linked by the programs
  libsqlite3-dev nlohmann-json3-dev libboost-dev libcurl4-openssl-dev
  libspdlog-dev libfmt-dev libpq-dev libmariadb-dev libmongoc-dev libbson-dev
  libpugixml-dev libssl-dev zlib1g-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev sqlite3 curl openssl python3
  nginx-light procps
  # fuzz targets (scripts/fuzz.sh): clang with its libFuzzer and sanitizer runtimes
  clang-14 libclang-rt-14-dev
  # real servers started by the service monitor tests
  redis-server memcached haproxy php-fpm postgresql-15 mariadb-server
  # the SMTP server of the alerting tests
  python3-aiosmtpd
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
