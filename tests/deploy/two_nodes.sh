#!/usr/bin/env bash
# Two Agones nodes on one machine: two network namespaces, each with a tarnholt-server --agones on
# port 50000 and a scripted SDK sidecar, and a third, the player's, linked to both, where a scripted
# allocator sends game 31337 to the second node. `tarnholt --allocator` plays there: the second
# sidecar sees the list `games` gain the game and lose it when the player leaves; the first sees no
# game at all. Needs root (ip netns) and runs under tests/support/with-xvfb.
#
#   two_nodes.sh SERVER SIDECAR ALLOCATOR LAUNCHER CLIENT CLOSE_WINDOW KEEP_LIBRARIES_LOADED WORK_DIR
set -euo pipefail

server=$1 sidecar=$2 allocator=$3 launcher=$4 client=$5 close_window=$6 keep_libraries_loaded=$7 work=$8
game=31337
if [ "$(id -u)" != 0 ] || ! ip netns add "tarnholt-probe-$$" 2>/dev/null; then
  echo "SKIP: network namespaces need root"
  exit 77
fi
ip netns del "tarnholt-probe-$$"

# Names of our own: several runs of this test may share the machine.
node_a=tarnholt-$$-a node_b=tarnholt-$$-b player=tarnholt-$$-p
source "$(dirname "$0")/../support/script_helpers.sh"
logs=(sidecar-a.out sidecar-b.out server-a.log server-b.log allocator.out launcher.err state/tarnholt/client.log)
rm -rf "$work"
games_beside_launcher "$launcher" "$client" "$server"

cleanup() {
  for ns in "$player" "$node_a" "$node_b"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
  done
}
trap cleanup EXIT

# The player's namespace reaches node a at 10.77.1.2 and node b at 10.77.2.2.
ip netns add "$player"
ip -n "$player" link set lo up
for node in a b; do
  ns=tarnholt-$$-$node subnet=10.77.$([ $node = a ] && echo 1 || echo 2)
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  ip -n "$player" link add "to-$node" type veth peer name eth0 netns "$ns"
  ip -n "$player" addr add "$subnet.1/24" dev "to-$node"
  ip -n "$player" link set "to-$node" up
  ip -n "$ns" addr add "$subnet.2/24" dev eth0
  ip -n "$ns" link set eth0 up
  # Each node: its sidecar on 127.0.0.1:9358, then the server as the image starts it.
  ip netns exec "$ns" "$sidecar" 127.0.0.1 9358 >"$work/sidecar-$node.out" 2>&1 &
  ip netns exec "$ns" "$server" --bind 0.0.0.0 --agones >/dev/null 2>"$work/server-$node.log" &
done
ip netns exec "$player" "$allocator" --listen 127.0.0.1:8080 --answer 10.77.2.2 >"$work/allocator.out" 2>&1 &

ready() { grep -q '^POST /ready {} 200$' "$work/sidecar-$1.out"; }
wait_for "node a's Ready" ready a
wait_for "node b's Ready" ready b

echo "== the player is sent to node b and plays there"
# As in the client's own tests: the software GL driver stays loaded until the leak check at exit.
ip netns exec "$player" env LD_PRELOAD="$keep_libraries_loaded" \
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" timeout -k 5 120 "$work/games/tarnholt" --allocator http://127.0.0.1:8080 -i "$game" \
  2>"$work/launcher.err" &
launcher_pid=$!
log_in "$launcher_pid"
wait_for "the join on node b" grep -q "join game $game player 1 from 10.77.2.1" "$work/server-b.log"
listed() { grep -q "^POST /v1beta1/lists/games:addValue {\"value\":\"$game\"} 200$" "$work/sidecar-b.out"; }
wait_for "node b's list to gain the game" listed
counted() { grep -q '^PATCH /v1beta1/counters/players {"count":"1"} 200$' "$work/sidecar-b.out"; }
wait_for "node b's count of players" counted
grep -q "^tarnholt: game $game is on 10.77.2.2$" "$work/launcher.err" || fail "the launcher did not say where the game is"

echo "== the player leaves"
"$close_window" "$window"
status=0
wait "$launcher_pid" || status=$?
[ "$status" = 0 ] || fail "the launcher exited with status $status"
unlisted() { grep -q "^POST /v1beta1/lists/games:removeValue {\"value\":\"$game\"} 200$" "$work/sidecar-b.out"; }
wait_for "node b's list to lose the game" unlisted
! grep -q 'lists/games' "$work/sidecar-a.out" || fail "node a's list changed"
grep -q '^POST /health {} 200$' "$work/sidecar-a.out" || fail "node a did not ping"

echo "== both nodes stop on SIGTERM"
for node in a b; do
  pid=$(ip netns pids "tarnholt-$$-$node" | while read -r p; do
    [ "$(readlink "/proc/$p/exe")" = "$(readlink -f "$server")" ] && echo "$p"; done)
  [ -n "$pid" ] || fail "node $node's server is gone"
  kill -TERM "$pid"
  stopped() { grep -Eq '(^| )stopped$' "$work/server-$node.log"; }
  wait_for "node $node's server to stop" stopped
done
echo "ok"
