#!/bin/sh
# tarnholt-bots against a real tarnholt-server for two seconds: every bot must play to the end with
# no malformed reply, and the server must then stop cleanly on SIGTERM.
# Usage: bots_smoke.sh SERVER BOTS
set -eu
server=$1
bots=$2
address=127.0.0.7

log=$(mktemp)
report=$(mktemp)
"$server" --bind "$address" --port 0 2>"$log" &
pid=$!
trap 'kill -KILL "$pid" 2>/dev/null || true; rm -f "$log" "$report"' EXIT

# The port is free when the server picks it; it says which in its first line.
port=
for _ in $(seq 200); do
  port=$(sed -n "s/^\([^ ]*Z \)\{0,1\}listening on $address:\([0-9]*\) .*/\2/p" "$log")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "the server did not start:"; cat "$log"; exit 1; }

status=0
timeout 60 "$bots" --host "$address" --port "$port" --bots 8 --seconds 2 >"$report" || status=$?
cat "$report"
[ "$status" -eq 0 ] || { echo "tarnholt-bots exited with $status"; cat "$log"; exit 1; }
grep -qx 'malformed replies: 0' "$report"
grep -qx 'failed bots: 0 of 8' "$report"

kill -TERM "$pid"
for _ in $(seq 200); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then echo "tarnholt-server did not stop"; cat "$log"; exit 1; fi
status=0
wait "$pid" || status=$?
[ "$status" -eq 0 ] || { echo "tarnholt-server exited with $status"; cat "$log"; exit 1; }
grep -Eqx '([^ ]*Z )?stopped' "$log"
