#!/bin/sh
# tarnholt-bots against a real tarnholt-server: bots spread over games and threads play to the end
# with no malformed reply and report every percentile, the JSON summary says the same of bots on
# epoll instead of io_uring, bots where the kernel refuses io_uring say so and play on epoll, bots
# against an address where nothing listens end at once with their errors grouped, and the server
# then stops cleanly on SIGTERM.
# Usage: bots_smoke.sh SERVER BOTS WITHOUT_IO_URING
set -eu
server=$1
bots=$2
without_io_uring=$3
address=127.0.0.7

log=$(mktemp)
report=$(mktemp)
"$server" --bind "$address" --port 0 2>"$log" &
pid=$!
trap 'kill -KILL "$pid" 2>/dev/null || true; rm -f "$log" "$report" "$report.err"' EXIT

# The port is free when the server picks it; it says which in its first line.
port=
for _ in $(seq 200); do
  port=$(sed -n "s/^\([^ ]*Z \)\{0,1\}listening on $address:\([0-9]*\) .*/\2/p" "$log")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "the server did not start:"; cat "$log"; exit 1; }

expect_line() {
  grep -qxE "$1" "$report" || { echo "no line matching '$1' in:"; cat "$report"; exit 1; }
}

status=0
timeout 60 "$bots" --host "$address" --port "$port" --bots 8 --games 3 --game 4294967293 --threads 2 --rate 50 \
  --seconds 2 >"$report" || status=$?
cat "$report"
[ "$status" -eq 0 ] || { echo "tarnholt-bots exited with $status"; cat "$log"; exit 1; }
expect_line "tarnholt-bots: 8 bots in 3 games from 4294967293, 50 commands/s each, 2 threads on (io_uring|epoll), 2 s against $address:$port"
expect_line 'round trip: p50 [0-9]+ us, p90 [0-9]+ us, p99 [0-9]+ us, p99.9 [0-9]+ us, max [0-9]+ us'
expect_line "bots' CPU: [0-9.]+ us per exchange"
expect_line 'malformed replies: 0'
expect_line 'failed bots: 0 of 8'
# Three games, spread round the bots: 3, 3 and 2 players.
for game in 4294967293 4294967294 4294967295; do
  grep -Eq "^([^ ]*Z )?join game $game " "$log" || { echo "nobody joined game $game"; cat "$log"; exit 1; }
done

status=0
timeout 60 "$bots" --host "$address" --port "$port" --bots 3 --rate 0 --seconds 1 --engine epoll --json >"$report" || status=$?
cat "$report"
[ "$status" -eq 0 ] || { echo "tarnholt-bots --json exited with $status"; exit 1; }
[ "$(wc -l <"$report")" -eq 1 ] || { echo "--json prints one line"; exit 1; }
expect_line '\{"host": "127\.0\.0\.7", .*"bots": 3, "rate": 0, .*"engine": "epoll", .*"round_trip_us": \{"p50": [0-9]+, "p90": [0-9]+, "p99": [0-9]+, "p99\.9": [0-9]+, "max": [0-9]+\}.*"malformed": 0, "failed": 0, "errors": \[\]\}'

# Where the kernel refuses io_uring (a seccomp profile, as Docker's), the bots say why on standard
# error and play on epoll, as the header line says.
status=0
timeout 60 "$without_io_uring" "$bots" --host "$address" --port "$port" --bots 2 --rate 0 --seconds 1 >"$report" 2>"$report.err" \
  || status=$?
cat "$report" "$report.err"
[ "$status" -eq 0 ] || { echo "tarnholt-bots without io_uring exited with $status"; exit 1; }
grep -qx "tarnholt-bots: io_uring is not available here (Operation not permitted); using epoll" "$report.err" \
  || { echo "no word of the fallback on standard error"; exit 1; }
expect_line "tarnholt-bots: 2 bots in 1 game from 12345678, each as fast as replies come, 1 thread on epoll, 1 s against $address:$port"
expect_line 'failed bots: 0 of 2'

# Nothing listens on the next address: every bot fails, the same way, and the run ends without
# waiting for its hour.
status=0
timeout 60 "$bots" --host 127.0.0.9 --port "$port" --bots 5 --seconds 3600 >"$report" || status=$?
cat "$report"
[ "$status" -eq 1 ] || { echo "tarnholt-bots against nothing exited with $status"; exit 1; }
expect_line 'failed bots: 5 of 5'
expect_line '  5 bots: connect: Connection refused'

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
