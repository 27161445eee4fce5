#!/usr/bin/env bash
# tarnholt --allocator against the scripted allocator on 127.0.2.10: the request it sends (the
# allocator answers anything but the request for one game with 400), the address it hands the client,
# mutual TLS with certificates from options or the environment, and one line and status 1 for each
# error. The client is a stand-in that writes down its arguments: no window is needed.
#
#   allocator.sh LAUNCHER SCRIPTED_ALLOCATOR WORK_DIR
set -euo pipefail

launcher=$1 allocator=$2 work=$3
address=127.0.2.10 # no other test uses it
rm -rf "$work"
mkdir -p "$work/games" "$work/tls"
cp "$launcher" "$work/games/tarnholt"
cat >"$work/games/tarnholt-client" <<'CLIENT'
#!/bin/sh
echo "$@" >"$(dirname "$0")/../client.args"
CLIENT
chmod +x "$work/games/tarnholt-client"
export XDG_STATE_HOME=$work/state
allocator_pid=''
trap '[ -n "$allocator_pid" ] && kill "$allocator_pid" 2>/dev/null; true' EXIT

fail() {
  echo "FAIL: $*" >&2
  for log in launcher.err allocator.out; do
    [ -f "$work/$log" ] && { echo "--- $log" >&2; cat "$work/$log" >&2; }
  done
  exit 1
}

# A CA, the allocator's certificate for its address, a client's, and one from a CA nobody trusts.
cd "$work/tls"
quiet() { "$@" 2>/dev/null || fail "$*"; }
quiet openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=ca -keyout ca.key -out ca.pem
quiet openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=allocator \
  -addext "subjectAltName=IP:$address" -CA ca.pem -CAkey ca.key -keyout server.key -out server.pem
quiet openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=player \
  -CA ca.pem -CAkey ca.key -keyout client.key -out client.pem
quiet openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=stranger \
  -keyout stranger.key -out stranger.pem
cd - >/dev/null

# start_allocator ARGUMENTS...: a scripted allocator on $address:8443, answering as told.
start_allocator() {
  [ -z "$allocator_pid" ] || { kill "$allocator_pid"; wait "$allocator_pid" 2>/dev/null || true; }
  "$allocator" --listen "$address:8443" "$@" >"$work/allocator.out" 2>&1 &
  allocator_pid=$!
  for _ in $(seq 100); do # at most 10 seconds
    (exec 3<>"/dev/tcp/$address/8443") 2>/dev/null && return 0
    sleep 0.1
  done
  fail "the scripted allocator did not start"
}

# plays EXPECTED_ARGS LAUNCHER_ARGS...: the launcher asks and runs the client with these arguments.
plays() {
  local expected=$1
  shift
  rm -f "$work/client.args"
  timeout -k 5 60 "$work/games/tarnholt" "$@" 2>"$work/launcher.err" || fail "the launcher failed with $*"
  [ "$(cat "$work/client.args")" = "$expected" ] || fail "the client ran with '$(cat "$work/client.args")', not '$expected'"
}

# refuses PATTERN LAUNCHER_ARGS...: the launcher says one line that matches the glob PATTERN, only
# that, exits 1 and runs no client.
refuses() {
  local pattern=$1 status=0
  shift
  rm -f "$work/client.args"
  timeout -k 5 60 "$work/games/tarnholt" "$@" 2>"$work/launcher.err" || status=$?
  [ "$status" = 1 ] || fail "the launcher exited with $status for $*"
  [ "$(wc -l <"$work/launcher.err")" = 1 ] || fail "the launcher said more than one line for $*"
  # shellcheck disable=SC2053 # a glob on purpose
  [[ $(cat "$work/launcher.err") == "tarnholt: "$pattern ]] || fail "the launcher said '$(cat "$work/launcher.err")'"
  [ ! -e "$work/client.args" ] || fail "the client ran after an error"
}

tls=(--cert "$work/tls/client.pem" --key "$work/tls/client.key" --cacert "$work/tls/ca.pem")
https=https://$address:8443

echo "== plain http on a LAN"
start_allocator --answer 10.20.0.2
plays "-i 42 -h 10.20.0.2" --allocator "http://$address:8443" -i 42
grep -qF '"lists":{"games":{"addValues":["42"]}}' "$work/allocator.out" || fail "the request did not add the game"
plays "--id=0042 -h 10.20.0.2" --allocator="http://$address:8443/" --id=0042
grep -qF '{"addValues":["42"]}' "$work/allocator.out" || fail "the id did not go as the server lists it"

echo "== mutual TLS"
start_allocator --tls "$work/tls/server.pem" "$work/tls/server.key" "$work/tls/ca.pem" --answer 10.20.0.3
plays "-i 7 -h 10.20.0.3" --allocator "$https" "${tls[@]}" -i 7
TARNHOLT_ALLOCATOR_CERT=$work/tls/client.pem TARNHOLT_ALLOCATOR_KEY=$work/tls/client.key \
  TARNHOLT_ALLOCATOR_CA=$work/tls/ca.pem plays "-i 8 -h 10.20.0.3" --allocator "$https" -i 8
tls_refused="no TLS connection with the allocator at $https (check the certificate, key and CA): ?*"
refuses "$tls_refused" --allocator "$https" --cert "$work/tls/stranger.pem" --key "$work/tls/stranger.key" \
  --cacert "$work/tls/ca.pem" -i 7
refuses "$tls_refused" --allocator "$https" --cacert "$work/tls/ca.pem" -i 7
refuses "$tls_refused" --allocator "$https" "${tls[@]:0:4}" -i 7 # the allocator's CA not trusted
refuses "cannot read $work/tls/missing.pem" --allocator "$https" --cert "$work/tls/missing.pem" -i 7

echo "== the allocator's answers"
start_allocator --error 429 8 "there is no available GameServer to allocate"
refuses "no server has room for game 9 (the allocator says: there is no available GameServer to allocate)" \
  --allocator "http://$address:8443" -i 9
start_allocator --error 403 7 "permission denied"
refuses "the allocator refused game 9: HTTP 403: permission denied" --allocator "http://$address:8443" -i 9
start_allocator --answer 10.20.0.4 7000
refuses "the server for game 9 listens on port 7000; the client joins port 50000 only" --allocator "http://$address:8443" -i 9
kill "$allocator_pid"
wait "$allocator_pid" 2>/dev/null || true
allocator_pid=''
refuses "cannot reach the allocator at http://$address:8443: ?*" --allocator "http://$address:8443" -i 9

echo "== the launcher's own mistakes"
refuses "the game's id must be a number from 0 to 4294967295: 4294967296" --allocator "http://$address:8443" -i 4294967296
refuses "the allocator's URL must begin with https:// or http://: $address:8443" --allocator "$address:8443"
refuses "--allocator needs a value" -i 3 --allocator
echo "ok"
