#!/usr/bin/env bash
# The fleet's container arguments, after the image's entry point, are ones the server takes: it
# reads every option before --help, and refuses an unknown one or a bad value with status 2.
#
#   fleet_args.sh SERVER FLEET_YAML
set -euo pipefail

server=$1 fleet=$2
# The manifest writes them as a flow sequence, which is JSON.
mapfile -t args < <(sed -n 's/^ *args: *//p' "$fleet" | jq -r '.[]')
((${#args[@]})) || { echo "FAIL: no args in $fleet"; exit 1; }
"$server" --bind 0.0.0.0 --agones "${args[@]}" --help >/dev/null \
  || { echo "FAIL: the server refuses the fleet's arguments: ${args[*]}"; exit 1; }
echo "ok: ${args[*]}"
