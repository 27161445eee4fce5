#!/usr/bin/env bash
# The server's image: scripts/image makes it twice from the same package and SOURCE_DATE_EPOCH, byte
# for byte the same; skopeo reads it as an OCI archive with the entry point, user and port the fleet
# needs; and its root filesystem, unpacked, runs the server with the whole entry point (on
# 0.0.0.0:50000 with --agones) as uid 10000, in a chroot and a network namespace of its own beside a
# scripted SDK sidecar, while bots play against it: the sidecar takes Ready, pings and the games.
#
#   image.sh SOURCE_DIR DEB_DIR RELEASE_TREE BOTS SIDECAR WORK_DIR
#
# DEB_DIR holds the server's Debian package, or gets it from scripts/package in RELEASE_TREE. Needs root (mmdebstrap,
# chroot, unshare) and Debian's archive (the image's packages come from there).
set -euo pipefail

source=$1 debs=$2 release_tree=$3 bots=$4 sidecar=$5 work=$6
if [ "$(id -u)" != 0 ]; then
  echo "SKIP: building and running the image needs root"
  exit 77
fi
mirror=${TARNHOLT_DEBIAN_MIRROR:-http://deb.debian.org/debian}
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
if ! curl -sSf --max-time 20 -o /dev/null "$mirror/dists/$suite/Release" 2>/dev/null; then
  echo "SKIP: Debian's archive ($mirror) cannot be reached from here, and the image is made of its packages"
  exit 77
fi
rm -rf "$work"
mkdir -p "$work"

source "$(dirname "$0")/../support/script_helpers.sh"
logs=(server.log sidecar.out bots.out)

echo "== scripts/image, twice"
export SOURCE_DATE_EPOCH=1700000000
# Without a package from the packaging test, the first run packs one, into this test's own folders.
shopt -s nullglob
packages=("$debs"/tarnholt-server_*.deb)
((${#packages[@]})) || debs=$work/debs
"$source/scripts/image" "$debs" "$work/first" "$release_tree" >/dev/null
"$source/scripts/image" "$debs" "$work/second" "$release_tree" >/dev/null
archive=("$work"/first/tarnholt-server-*.oci.tar)
archive=${archive[0]}
cmp -s "$archive" "$work/second/$(basename "$archive")" || fail "two builds of the image differ"
echo "$(basename "$archive"): $(du -k "$archive" | cut -f1) KiB"

echo "== what the image says"
config=$(skopeo inspect --config "oci-archive:$archive")
[ "$(jq -c .config.Entrypoint <<<"$config")" = '["/usr/games/tarnholt-server","--bind","0.0.0.0","--agones"]' ] \
  || fail "entry point: $(jq -c .config.Entrypoint <<<"$config")"
[ "$(jq -r .config.User <<<"$config")" = 10000:10000 ] || fail "user: $(jq -r .config.User <<<"$config")"
[ "$(jq -c .config.ExposedPorts <<<"$config")" = '{"50000/tcp":{}}' ] || fail "ports: $(jq -c .config.ExposedPorts <<<"$config")"
[ "$(jq -r .created <<<"$config")" = 2023-11-14T22:13:20Z ] || fail "created: $(jq -r .created <<<"$config")"

echo "== the server from the image's root filesystem, with bots"
mkdir -p "$work/oci" "$work/rootfs"
tar -xf "$archive" -C "$work/oci"
manifest=$(jq -r '.manifests[0].digest' "$work/oci/index.json")
for layer in $(jq -r '.layers[].digest' "$work/oci/blobs/sha256/${manifest#sha256:}"); do
  tar -xzf "$work/oci/blobs/sha256/${layer#sha256:}" -C "$work/rootfs"
done
! [ -e "$work/rootfs/bin/sh" ] || fail "the image has a shell"

# In a network namespace of its own, so that the server can bind 0.0.0.0:50000 as in a pod. Every
# wait inside is bounded; the namespace, and all in it, ends with the script.
# The fleet's arguments follow the entry point, as the pod's container gets them (a flow sequence).
fleet_args=$(sed -n 's/^ *args: *//p' "$source/deploy/agones/fleet.yaml" | jq -r '.[]' | paste -sd' ')
[ -n "$fleet_args" ] || fail "no args in deploy/agones/fleet.yaml"
export work bots sidecar fleet_args
timeout -k 5 120 unshare --net --pid --fork --kill-child bash -euo pipefail -c '
  ip link set lo up
  "$sidecar" 127.0.0.1 9358 >"$work/sidecar.out" 2>&1 &
  # The entry point checked above, then the arguments of the fleet, as the pod runs them.
  chroot --userspec=10000:10000 "$work/rootfs" /usr/games/tarnholt-server --bind 0.0.0.0 --agones $fleet_args \
    2>"$work/server.log" &
  server=$!
  for _ in $(seq 100); do
    grep -q "^POST /ready {} 200$" "$work/sidecar.out" && break
    sleep 0.1
  done
  "$bots" --host 127.0.0.1 --bots 20 --games 4 --game 700 --rate 20 --seconds 2 --json >"$work/bots.out"
  kill -TERM "$server"
  wait "$server"
' || fail "the server from the image did not serve the bots and stop with status 0"
jq -e '.malformed == 0 and .failed == 0 and .errors == [] and .exchanges > 0' "$work/bots.out" >/dev/null \
  || fail "the bots did not play cleanly: $(cat "$work/bots.out")"
grep -Eq '(^| )listening on 0.0.0.0:50000' "$work/server.log" || fail "the server did not listen on 0.0.0.0:50000"
grep -Eq '(^| )stopped$' "$work/server.log" || fail "the server did not stop cleanly"
grep -q '^POST /ready {} 200$' "$work/sidecar.out" || fail "the sidecar did not take Ready"
grep -q '^POST /health {} 200$' "$work/sidecar.out" || fail "the sidecar did not take a ping"
for game in 700 701 702 703; do
  grep -q "^POST /v1beta1/lists/games:addValue {\"value\":\"$game\"} 200$" "$work/sidecar.out" \
    || fail "the sidecar's list did not gain game $game"
done
echo "ok"
