#!/usr/bin/env bash
# Installs what is missing, builds, lays out an install tree under ./local and
# starts korvane-server in the foreground there (web interface on
# http://127.0.0.1:8080/). Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
./scripts/build.sh
PREFIX="$PWD/local"
# The local configuration survives reinstalls; the first run gets one that
# listens on loopback only.
CFG="$PREFIX/etc/korvane/server.cfg"
KEEP=""
if [ -f "$CFG" ]; then KEEP=$(mktemp); cp "$CFG" "$KEEP"; fi
cmake --install "${BUILD_DIR:-build}" --prefix "$PREFIX" >/dev/null
if [ -n "$KEEP" ]; then mv "$KEEP" "$CFG"; else cp scripts/local-server.cfg "$CFG"; fi
cd "$PREFIX/usr/sbin"
echo "korvane-server: running in $PREFIX, log in $PREFIX/var/log/korvane/korvane-server.log"
exec ./korvane-server -f
