#!/bin/sh
# The client's options are the long option table of client/options.cpp; its man page, the
# launcher's (which reads the client's options to find its host) and docs/playing.md must name the
# same ones, each long option with its short letter, as "-i --id".
# Usage: options_documented.sh SOURCE_DIR
set -eu
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# {"id", required_argument, nullptr, 'i'},
sed -n "s/^ *{\"\([a-z-]*\)\", required_argument, nullptr, '\(.\)'},\$/-\2 --\1/p" "$source_dir/client/options.cpp" |
  sort >"$work/source"
# .BI \-i " game\fR, " \-\-id= game
for page in tarnholt-client.6 tarnholt.6; do
  awk '/^\.SH/ { in_options = $0 ~ /^\.SH OPTIONS/ } in_options' "$source_dir/packaging/$page" |
    sed -n 's/^\.BI \\-\(.\) .*\\-\\-\([a-z-]*\)=.*/-\1 --\2/p' | sort >"$work/$page"
done
# | `--id`, `-i` | ...
sed -n 's/^| `--\([a-z-]*\)`, `-\(.\)` |.*/-\2 --\1/p' "$source_dir/docs/playing.md" | sort >"$work/playing.md"
# getopt -q -o i:h: -l id:,hostname: (the same wherever the launcher reads the client's options)
sed -n 's/.*getopt -q -o \([a-z:]*\) -l \([a-z:,-]*\) .*/\1 \2/p' "$source_dir/packaging/tarnholt" |
  awk '{ n = split($1, s, ":"); split($2, l, ","); for (i = 1; i < n; i++) { sub(":", "", l[i]); print "-" s[i] " --" l[i] } }' |
  sort -u >"$work/launcher"

status=0
[ -s "$work/source" ] || { echo "no options found in client/options.cpp"; status=1; }
for other in tarnholt-client.6 tarnholt.6 playing.md launcher; do
  diff -u --label client/options.cpp --label "$other" "$work/source" "$work/$other" || status=1
done
exit $status
