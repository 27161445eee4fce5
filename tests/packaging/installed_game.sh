#!/usr/bin/env bash
# Builds the Debian packages with scripts/package, checks them with lintian (any error or warning
# fails), unpacks them into a scratch root as dpkg would install them, checks the menu entry, the
# systemd unit and the man pages, then plays with what they install: through the launcher with no
# server running (it starts a private one and stops it), with the client against the installed
# server, and through the launcher while that server answers (it only runs the client). Needs a
# display of its own: run it under tests/support/with-xvfb.
#
#   installed_game.sh SOURCE_DIR RELEASE_TREE WORK_DIR CLOSE_WINDOW
set -euo pipefail

source_dir=$1 release_tree=$2 work=$3 close_window=$4
# Every server here listens on this address, which no other test uses.
address=127.0.0.60
root=$work/root
games=$root/usr/games
mkdir -p "$work"
server_pid='' client_pid=''
trap '[ -n "$client_pid" ] && kill "$client_pid" 2>/dev/null; [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; true' EXIT

source "$(dirname "$0")/../support/script_helpers.sh"
logs=(client.out client.err server.log state/tarnholt/client.log state/tarnholt/server.log)

answers() { (exec 3<>"/dev/tcp/$address/50000") 2>/dev/null; }

# close_game: closes the window and checks that the client (or the launcher) exits 0.
close_game() {
  "$close_window" "$window"
  local status=0
  wait "$client_pid" || status=$?
  client_pid=''
  [ "$status" = 0 ] || fail "$1 exited with status $status"
}

rm -rf "$work/dist" "$root" "$work/state"
"$source_dir/scripts/package" "$release_tree" "$work/dist"
debs=("$work"/dist/tarnholt_*_all.deb "$work"/dist/tarnholt-client_*.deb "$work"/dist/tarnholt-server_*.deb)

echo "== lintian"
lintian --fail-on error,warning "${debs[@]}" || fail "lintian"

mkdir -p "$root"
for deb in "${debs[@]}"; do
  dpkg -x "$deb" "$root"
done
# The client's font is a relative link into fonts-dejavu-core, a dependency installed on this
# machine: the scratch root gets that package's file where the package puts it.
dejavu=/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf
mkdir -p "$root$(dirname "$dejavu")"
ln -s "$dejavu" "$root$dejavu"

echo "== what the packages hold"
client_depends=$(dpkg-deb -f "$work"/dist/tarnholt-client_*.deb Depends)
for package in fonts-dejavu-core libsfml-graphics2.5 libsfml-window2.5 libsfml-system2.5; do
  [[ ", $client_depends," == *", $package"[\ ,]* ]] || fail "tarnholt-client does not depend on $package: $client_depends"
done
launcher_depends=$(dpkg-deb -f "$work"/dist/tarnholt_*_all.deb Depends)
for package in tarnholt-client tarnholt-server; do
  [[ ", $launcher_depends," == *", $package"[\ ,]* ]] || fail "tarnholt does not depend on $package: $launcher_depends"
done
for program in tarnholt tarnholt-client tarnholt-server tarnholt-bots; do
  [ -x "$games/$program" ] || fail "no /usr/games/$program"
done
font=$root/usr/share/tarnholt/resources/fonts/mono.ttf
[ -L "$font" ] && [[ $(readlink "$font") != /* ]] \
  && [ "$(realpath -ms "$(dirname "$font")/$(readlink "$font")")" = "$root$dejavu" ] \
  || fail "the font is not a relative link to Debian's DejaVu Sans Mono"
server_deb=$(echo "$work"/dist/tarnholt-server_*.deb)
[ "$(dpkg-deb --ctrl-tarfile "$server_deb" | tar -xO ./conffiles)" = /etc/default/tarnholt-server ] \
  || fail "/etc/default/tarnholt-server is not a conffile"
for script in postinst prerm postrm; do
  dpkg-deb --ctrl-tarfile "$server_deb" | tar -xO "./$script" | grep -q 'deb-systemd-' \
    || fail "the server's $script does not handle the unit"
done
for size in 256 48; do
  file "$root/usr/share/icons/hicolor/${size}x${size}/apps/tarnholt.png" | grep -q "PNG image data, $size x $size," \
    || fail "no ${size}x${size} icon"
done

echo "== desktop entry"
entry=$root/usr/share/applications/tarnholt.desktop
desktop-file-validate "$entry" || fail "desktop-file-validate"
grep -qx 'Exec=tarnholt' "$entry" || fail "the entry does not start the launcher"
grep -qx 'Name=Tarnholt' "$entry" || fail "the entry is not named Tarnholt"

echo "== man pages"
for page in tarnholt tarnholt-client tarnholt-server tarnholt-bots; do
  file=$root/usr/share/man/man6/$page.6.gz
  [ -f "$file" ] || fail "no man page $page(6)"
  warnings=$(MANWIDTH=80 man --warnings -l "$file" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man warns about $page(6): $warnings"
done

echo "== systemd unit"
unit=$root/usr/lib/systemd/system/tarnholt-server.service
grep -qx 'ExecStart=/usr/games/tarnholt-server $TARNHOLT_SERVER_ARGS' "$unit" || fail "the unit does not start /usr/games/tarnholt-server"
grep -qx 'EnvironmentFile=-/etc/default/tarnholt-server' "$unit" || fail "the unit does not read /etc/default/tarnholt-server"
if command -v systemd-analyze >/dev/null; then
  # The unit names /usr/games; verify a copy that names the unpacked server instead.
  mkdir -p "$work/unit"
  sed "s|/usr/games/tarnholt-server|$games/tarnholt-server|" "$unit" >"$work/unit/tarnholt-server.service"
  MANPATH=$root/usr/share/man systemd-analyze verify "$work/unit/tarnholt-server.service" || fail "systemd-analyze verify"
else
  echo "skipped: systemd-analyze is not installed"
fi

# The time limits below only stop a hung run; every wait has a shorter bound of its own. The
# server's log lines may start with a time stamp, so they are matched without an anchor at the start.
export XDG_STATE_HOME=$work/state
state=$XDG_STATE_HOME/tarnholt

echo "== the launcher with no server running"
! answers || fail "something already answers on $address:50000"
timeout -k 5 300 "$games/tarnholt" -h "$address" >"$work/launcher.out" 2>"$work/launcher.err" &
client_pid=$!
log_in "$client_pid"
wait_for "the private server's join" grep -q 'join game 12345678 player 1 from ' "$state/server.log"
close_game "the launcher"
grep -q "^tarnholt: started a private server on $address:50000" "$work/launcher.err" || fail "the launcher did not say it started a server"
grep -Eq '(^| )stopped$' "$state/server.log" || fail "the private server did not stop cleanly"
! answers || fail "the private server still answers after the game"
grep -q "^== .* tarnholt-client -h $address\$" "$state/client.log" || fail "the launcher did not log the client's run"

echo "== a game with the installed client and server"
timeout -k 5 600 "$games/tarnholt-server" --bind "$address" --threads 1 2>"$work/server.log" &
server_pid=$!
listening() { kill -0 "$server_pid" 2>/dev/null || fail "the server ended"; answers; }
wait_for "the server to listen" listening

timeout -k 5 300 "$games/tarnholt-client" -h "$address" >"$work/client.out" 2>"$work/client.err" &
client_pid=$!
log_in "$client_pid"
wait_for "the welcome" grep -q '^Player id ' "$work/client.out"
# Hold D until the server has moved the player.
xdotool keydown d
wait_for "a move" grep -q "^updated the current player's location " "$work/client.out"
xdotool keyup d
close_game "the client"
grep -qx "The resource path is $root/usr/share/tarnholt/resources/" "$work/client.out" \
  || fail "the client did not take its resources from the installed tree"
[ "$(tail -n3 "$work/client.out")" = $'Disconnecting now ...\nReceived signal to terminate client...\nReceived signal to terminate client...' ] \
  || fail "the game did not end normally"
grep -Eq '^([^ ]*Z )?join game 12345678 player ' "$work/server.log" || fail "the server saw no join"

echo "== the launcher while the installed server answers"
timeout -k 5 300 "$games/tarnholt" -h "$address" >"$work/launcher.out" 2>"$work/launcher.err" &
client_pid=$!
log_in "$client_pid"
wait_for "the join of the launcher's client" grep -q 'join game 12345678 player 2 from ' "$work/server.log"
close_game "the launcher"
[ "$(grep -c '^== .* private server' "$state/server.log")" = 1 ] || fail "the launcher started a server although one answered"

kill -TERM "$server_pid"
status=0
wait "$server_pid" || status=$?
server_pid=''
[ "$status" = 0 ] || fail "the server exited with status $status on SIGTERM"
echo "ok: lintian is content, and the installed launcher, client and server played"
