#!/usr/bin/env bash
# Installs what is missing, builds, lays out an install tree under ./local and
# starts korvane-server in the foreground there (web interface on
# http://127.0.0.1:8080/). Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
./scripts/build.sh
PREFIX="$PWD/local"
cmake --install "${BUILD_DIR:-build}" --prefix "$PREFIX" >/dev/null
# A default configuration for a local try-out, kept when the user has edited it.
if [ ! -f "$PREFIX/etc/korvane/server.cfg" ]; then
  cp scripts/local-server.cfg "$PREFIX/etc/korvane/server.cfg"
fi
cd "$PREFIX/usr/sbin"
echo "korvane-server: running in $PREFIX, log in $PREFIX/var/log/korvane/korvane-server.log"
exec ./korvane-server -f
