#!/usr/bin/env bash
# The tarnholt launcher with the programs of the build tree: what it does when the client fails
# (no display) and when it is stopped by a signal in the middle of a game. Both times the private
# server it started must be gone and the player told where to look. Run under tests/support/with-xvfb.
#
#   launcher.sh LAUNCHER CLIENT SERVER WORK_DIR
set -euo pipefail

launcher=$1 client=$2 server=$3 work=$4
address=127.0.0.64 # no other test uses it
source "$(dirname "$0")/../support/script_helpers.sh"
logs=(launcher.err state/tarnholt/client.log state/tarnholt/server.log)
rm -rf "$work"
# The launcher runs the programs that lie beside it.
games_beside_launcher "$launcher" "$client" "$server"
state=$XDG_STATE_HOME/tarnholt
launcher_pid=''
trap '[ -n "$launcher_pid" ] && kill "$launcher_pid" 2>/dev/null; true' EXIT

answers() { (exec 3<>"/dev/tcp/$address/50000") 2>/dev/null; }
private_server_stopped() {
  ! answers || fail "the private server still answers"
  [ "$(grep -Ec '(^| )stopped$' "$state/server.log")" = "$1" ] || fail "the private server did not stop cleanly"
}

echo "== the client cannot open its window"
status=0
env -u DISPLAY timeout -k 5 60 "$work/games/tarnholt" -h "$address" 2>"$work/launcher.err" || status=$?
# The client's own status and its one line, passed through.
no_display="ERROR : no display to open the window on: DISPLAY is not set"
[ "$status" = 1 ] || fail "the launcher exited with status $status"
grep -qx "tarnholt: the game ended with status 1; the client's log: $state/client.log" "$work/launcher.err" \
  || fail "the launcher did not tell where the client's log is"
grep -qxF "$no_display" "$work/launcher.err" || fail "the client's error did not reach standard error"
grep -qxF "$no_display" "$state/client.log" || fail "the client's error is not in its log"
private_server_stopped 1

echo "== a signal in the middle of a game"
timeout -k 5 120 "$work/games/tarnholt" -h "$address" 2>"$work/launcher.err" &
launcher_pid=$!
for _ in $(seq 600); do # at most 60 seconds
  xdotool search --onlyvisible --name '^Tarnholt Game Client$' >/dev/null 2>&1 && break
  kill -0 "$launcher_pid" 2>/dev/null || fail "the launcher ended before the window showed"
  sleep 0.1
done
kill -TERM "$launcher_pid"
status=0
wait "$launcher_pid" || status=$?
launcher_pid=''
[ "$status" = 143 ] || fail "the launcher exited with status $status on SIGTERM"
! pgrep -f "^$work/games/tarnholt-client" >/dev/null || fail "the client outlived the launcher"
private_server_stopped 2
echo "ok"
