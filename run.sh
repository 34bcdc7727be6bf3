#!/usr/bin/env bash
# Installs what is missing, builds, lays out an install tree under ./local and
# starts korvane-server in the foreground there (web interface on
# http://127.0.0.1:8080/), with a korvane-agent beside it that reports this
# host to it over loopback. Ctrl-C stops both.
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
# The same for the agent, whose sample agent.cfg names no server: the local one
# reports to the server above over loopback and asks no cloud metadata service.
ACFG="$PREFIX/etc/korvane/agent.cfg"
AKEEP=""
if [ -f "$ACFG" ] && grep -q '^ *server *=' "$ACFG"; then AKEEP=$(mktemp); cp "$ACFG" "$AKEEP"; fi
cmake --install "${BUILD_DIR:-build}" --prefix "$PREFIX" >/dev/null
if [ -n "$KEEP" ]; then mv "$KEEP" "$CFG"; else cp scripts/local-server.cfg "$CFG"; fi
if [ -n "$AKEEP" ]; then mv "$AKEEP" "$ACFG"; else cp scripts/local-agent.cfg "$ACFG"; fi
cd "$PREFIX/usr/sbin"
echo "korvane-server: running in $PREFIX, log in $PREFIX/var/log/korvane/korvane-server.log"
echo "korvane-agent: reporting to it, log in $PREFIX/var/log/korvane/korvane-agent.log"
./korvane-agent -f &
AGENT=$!
trap 'kill -TERM $AGENT 2>/dev/null; wait $AGENT 2>/dev/null' EXIT
./korvane-server -f
