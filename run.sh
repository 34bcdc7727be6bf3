#!/usr/bin/env bash
# Quick start. Installs the Debian packages that are missing, builds
# korvane-server and korvane-agent (not the tests), lays out an install tree
# under ./local and runs both programs from it in the foreground:
# korvane-server with the web interface on http://127.0.0.1:8080/ and
# korvane-agent reporting this host to it over loopback.
#
# Prints "running" once the server has logged that it started and the agent is
# up. When either fails to start, prints the reason from its log, stops what it
# started and exits non-zero. Ctrl-C, SIGTERM, SIGINT and SIGHUP (closing the
# terminal) stop the agent, then the server, and wait for both to end.
#
# Environment:
#   KORVANE_PREFIX        install tree (default: ./local)
#   BUILD_DIR             build tree (default: ./build)
#   KORVANE_SKIP_BUILD=1  install and start what BUILD_DIR already holds,
#                         without installing packages or building
set -uo pipefail
cd "$(dirname "$0")"
SRC=$PWD
BUILD_DIR=$(realpath -m "${BUILD_DIR:-build}")
PREFIX=$(realpath -m "${KORVANE_PREFIX:-local}")
SERVER_LOG=$PREFIX/var/log/korvane/korvane-server.log
AGENT_LOG=$PREFIX/var/log/korvane/korvane-agent.log
SERVER_CFG=$PREFIX/etc/korvane/server.cfg
AGENT_CFG=$PREFIX/etc/korvane/agent.cfg

SERVER="" AGENT="" OUT="" STAGE=""

# Writes a line on the terminal, which may be gone after SIGHUP.
say() { printf '%s\n' "$*" 2>/dev/null || true; }
die() { say "run.sh: $*"; exit 1; }

alive() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null; }

# Ends one program: SIGTERM, then up to $3 seconds for its orderly stop, then
# SIGKILL, so that nothing is left behind.
stop_one() {
  local name=$1 pid=$2 limit=$3 i
  alive "$pid" || return 0
  say "stopping $name (pid $pid)"
  kill -TERM "$pid" 2>/dev/null
  for ((i = 0; i < limit * 10; i++)); do
    alive "$pid" || break
    sleep 0.1
  done
  if alive "$pid"; then
    say "$name did not stop within $limit seconds; killing it"
    kill -KILL "$pid" 2>/dev/null
  fi
  wait "$pid" 2>/dev/null
  local status=$?
  # An orderly stop ends with status 0; anything else (a crash, say) is told.
  [ "$status" -eq 0 ] || say "$name ended with exit status $status"
}

# The agent first, so it does not report to a server that is going away.
stop_all() {
  trap '' INT TERM HUP  # a second Ctrl-C must not cut the stop short
  stop_one korvane-agent "$AGENT" 15
  AGENT=""
  stop_one korvane-server "$SERVER" 60
  SERVER=""
  [ -z "$OUT" ] || rm -f "$OUT"
  [ -z "$STAGE" ] || rm -rf "$STAGE"
}

on_signal() {
  say "run.sh: SIG$1 received"
  stop_all
  say "run.sh: stopped"
  exit $((128 + $(kill -l "$1")))
}
trap 'on_signal INT' INT
trap 'on_signal TERM' TERM
trap 'on_signal HUP' HUP
trap '' PIPE
trap stop_all EXIT

# Copies every directory and changed file of tree $1 into tree $2. Files are
# replaced (written beside, then renamed), never rewritten in place, so
# programs already running from the tree keep their own copy.
sync_tree() {
  local from=$1 to=$2 d f
  while IFS= read -r -d '' d; do
    [ -d "$to/$d" ] || mkdir -m "$(stat -c %a "$from/$d")" "$to/$d" || return 1
  done < <(cd "$from" && find . -mindepth 1 -type d -print0)
  while IFS= read -r -d '' f; do
    cmp -s "$from/$f" "$to/$f" && continue
    cp -p "$from/$f" "$to/$f.new.$$" && mv -f "$to/$f.new.$$" "$to/$f" || return 1
  done < <(cd "$from" && find . -type f -print0)
}

# Lays out the install tree. The configuration files in it are the user's:
# the first run gets ones for a local try-out (the server listens on loopback
# only, the agent reports to it there and asks no cloud metadata service);
# later runs keep them. The samples stay in the source tree, etc/korvane/.
install_tree() {
  STAGE=$(mktemp -d) || return 1
  cmake --install "$BUILD_DIR" --prefix "$STAGE" >/dev/null || return 1
  mkdir -p "$PREFIX" || return 1
  rm -f "$STAGE/etc/korvane/server.cfg" "$STAGE/etc/korvane/agent.cfg"
  sync_tree "$STAGE" "$PREFIX" || return 1
  rm -rf "$STAGE"
  STAGE=""
  [ -f "$SERVER_CFG" ] || cp scripts/local-server.cfg "$SERVER_CFG" || return 1
  if ! grep -q '^[[:space:]]*server[[:space:]]*=[[:space:]]*[^[:space:]]' "$AGENT_CFG" 2>/dev/null; then
    cp scripts/local-agent.cfg "$AGENT_CFG" || return 1
  fi
}

size_of() { stat -c %s "$1" 2>/dev/null || echo 0; }
# What was written to log $1 after offset $2.
since() { tail -c +$(($2 + 1)) "$1" 2>/dev/null; }

# The lines of a failed start that say why: neither the start line nor the
# progress of the steps that did start nor the stop sequence that follows.
# When nothing is left, the last lines of the run.
reason() {
  local text lines
  text=$(since "$1" "$2")
  lines=$(printf '%s\n' "$text" |
    sed -E '/(stop requested|exit sequence starting|log closed, goodbye)$/,$d' |
    grep -vE -e '--8<---' -e ' starting: pid=[0-9]+' -e ': (ready|started)($|,)' \
      -e ': listening on ' -e ' api: (enabled|disabled)$' -e ' debug mode enabled$')
  [ -n "$lines" ] || lines=$(printf '%s\n' "$text" | tail -n 15)
  printf '%s\n' "$lines" | sed '/^$/d; s/^/  /'
}

# Reports a program that ended during start-up and leaves with an error: what
# it printed (a fatal fault both programs detect before or besides their log,
# or a library's own warning), then the reason its log gives, if it wrote any.
start_failed() {
  local name=$1 pid=$2 log=$3 mark=$4 status
  wait "$pid" 2>/dev/null
  status=$?
  if [ -s "$OUT" ] || [ "$(size_of "$log")" -gt "$mark" ]; then
    if [ -s "$OUT" ]; then
      say "$name failed to start (exit status $status):"
      say "$(sed '/^$/d; s/^/  /' "$OUT")"
    fi
    if [ "$(size_of "$log")" -gt "$mark" ]; then
      say "$name failed to start (exit status $status); from $log:"
      say "$(reason "$log" "$mark")"
    fi
  else
    say "$name failed to start (exit status $status) without a word; see $log"
  fi
  exit 1
}

web_url() {
  local addr host port
  addr=$(sed -nE 's/^[[:space:]]*listen\.web-ui[[:space:]]*=[[:space:]]*(.*[^[:space:]])[[:space:]]*$/\1/p' \
    "$SERVER_CFG" | tail -n 1)
  addr=${addr:-0.0.0.0:8080}
  host=${addr%:*} port=${addr##*:}
  case $host in "" | 0.0.0.0 | "[::]") host=127.0.0.1 ;; esac
  echo "http://$host:$port/"
}

if [ "${KORVANE_SKIP_BUILD:-0}" != 1 ]; then
  ./scripts/install-deps.sh --programs || die "installing the packages failed"
  ./scripts/build.sh korvane-server korvane-agent || die "the build failed"
fi
[ -x "$BUILD_DIR/src/server/korvane-server" ] || die "no korvane-server in $BUILD_DIR: build it first"
install_tree || die "installing into $PREFIX failed"

OUT=$(mktemp) || die "cannot create a temporary file"
cd "$PREFIX/usr/sbin" || die "no $PREFIX/usr/sbin"

# The MongoDB client library keeps performance counters in a shared-memory
# file named after the process id; a server that was killed leaves its file,
# and a later one with the same id warns on its terminal. They are not used.
export MONGOC_DISABLE_SHM=1

# Each program runs in a session of its own: a Ctrl-C or a hang-up of the
# terminal reaches only this script, which stops them in order.
smark=$(size_of "$SERVER_LOG")
setsid ./korvane-server -f </dev/null >>"$OUT" 2>&1 &
SERVER=$!
waited=0
until grep -qE '^[0-9/]+ [0-9:.]+ datadeleter: started,' < <(since "$SERVER_LOG" "$smark"); do
  alive "$SERVER" || start_failed korvane-server "$SERVER" "$SERVER_LOG" "$smark"
  sleep 0.1
  # Upgrading a large database can take a while; say so rather than give up.
  ((++waited == 100)) && say "korvane-server is still starting; see $SERVER_LOG"
done

amark=$(size_of "$AGENT_LOG")
setsid ./korvane-agent -f </dev/null >>"$OUT" 2>&1 &
AGENT=$!
# The agent starts its second thread only once agent.cfg passed every check.
waited=0
until [ "$(ls "/proc/$AGENT/task" 2>/dev/null | wc -l)" -ge 2 ]; do
  alive "$AGENT" || start_failed korvane-agent "$AGENT" "$AGENT_LOG" "$amark"
  alive "$SERVER" || start_failed korvane-server "$SERVER" "$SERVER_LOG" "$smark"
  sleep 0.1
  ((++waited == 100)) && say "korvane-agent is still starting; see $AGENT_LOG"
done

say "running: korvane-server (pid $SERVER) with its web interface on $(web_url)"
say "         korvane-agent (pid $AGENT) reporting this host to it; its first samples arrive within a minute"
say "logs in $PREFIX/var/log/korvane/, data in $PREFIX/var/lib/korvane/db/; Ctrl-C stops both"

# Until a signal arrives (the traps above stop both) or one program ends.
wait -n -p ended "$SERVER" "$AGENT"
status=$?
if [ "${ended:-}" = "$SERVER" ]; then name=korvane-server log=$SERVER_LOG SERVER=""; else name=korvane-agent log=$AGENT_LOG AGENT=""; fi
say "$name ended on its own (exit status $status); last lines of $log:"
say "$(tail -n 15 "$log" | sed 's/^/  /')"
exit 1
