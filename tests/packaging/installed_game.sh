#!/usr/bin/env bash
# Builds the Debian packages with scripts/package, unpacks them into a scratch root as dpkg would
# install them, checks the desktop entry, the systemd unit and the man pages, then plays a short game
# with the installed client against the installed server. Needs a display of its own: run it under
# tests/support/with-xvfb.
#
#   installed_game.sh SOURCE_DIR WORK_DIR CLOSE_WINDOW
set -euo pipefail

source_dir=$1 work=$2 close_window=$3
address=127.0.0.60
root=$work/root
mkdir -p "$work"
server_pid='' client_pid=''
trap '[ -n "$client_pid" ] && kill "$client_pid" 2>/dev/null; [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; true' EXIT

fail() {
  echo "FAIL: $*" >&2
  for log in client.out client.err server.log; do
    [ -f "$work/$log" ] && { echo "--- $log" >&2; cat "$work/$log" >&2; }
  done
  exit 1
}

# wait_for DESCRIPTION COMMAND...: retries COMMAND for up to 60 seconds.
wait_for() {
  local what=$1
  shift
  for _ in $(seq 600); do
    "$@" && return 0
    sleep 0.1
  done
  fail "timed out waiting for $what"
}

rm -rf "$work/dist" "$root"
"$source_dir/scripts/package" "$work/build" "$work/dist"
mkdir -p "$root"
for deb in "$work"/dist/tarnholt-client_*.deb "$work"/dist/tarnholt-server_*.deb; do
  dpkg -x "$deb" "$root"
done

echo "== what the packages hold"
client_depends=$(dpkg-deb -f "$work"/dist/tarnholt-client_*.deb Depends)
for package in fonts-dejavu-core libsfml-graphics2.5 libsfml-window2.5 libsfml-system2.5; do
  [[ ", $client_depends," == *", $package"[\ ,]* ]] || fail "tarnholt-client does not depend on $package: $client_depends"
done
font=$root/usr/share/tarnholt/resources/fonts/mono.ttf
[ -L "$font" ] && [ "$(readlink "$font")" = /usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf ] \
  || fail "the font is not a link to Debian's DejaVu Sans Mono"
[ "$(dpkg-deb --ctrl-tarfile "$work"/dist/tarnholt-server_*.deb | tar -xO ./conffiles)" = /etc/default/tarnholt-server ] \
  || fail "/etc/default/tarnholt-server is not a conffile"
for size in 256 48; do
  file "$root/usr/share/icons/hicolor/${size}x${size}/apps/tarnholt.png" | grep -q "PNG image data, $size x $size," \
    || fail "no ${size}x${size} icon"
done

echo "== desktop entry"
desktop-file-validate "$root/usr/share/applications/tarnholt-client.desktop" || fail "desktop-file-validate"
grep -qx 'Exec=tarnholt-client' "$root/usr/share/applications/tarnholt-client.desktop" || fail "the entry does not start the client"

echo "== man pages"
for page in tarnholt-client tarnholt-server tarnholt-bots; do
  file=$root/usr/share/man/man6/$page.6
  [ -f "$file" ] || fail "no man page $page(6)"
  warnings=$(MANWIDTH=80 man --warnings -l "$file" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man warns about $page(6): $warnings"
done

echo "== systemd unit"
if command -v systemd-analyze >/dev/null; then
  # The unit names /usr/bin; verify a copy that names the unpacked server instead.
  mkdir -p "$work/unit"
  sed "s|/usr/bin/tarnholt-server|$root/usr/bin/tarnholt-server|" \
    "$root/usr/lib/systemd/system/tarnholt-server.service" >"$work/unit/tarnholt-server.service"
  MANPATH=$root/usr/share/man systemd-analyze verify "$work/unit/tarnholt-server.service" || fail "systemd-analyze verify"
else
  echo "skipped: systemd-analyze is not installed"
fi

echo "== a game with the installed client and server"
# The time limits only stop a hung run; every wait below has a shorter bound of its own.
timeout -k 5 600 "$root/usr/bin/tarnholt-server" --bind "$address" --threads 1 2>"$work/server.log" &
server_pid=$!
listening() { kill -0 "$server_pid" 2>/dev/null || fail "the server ended"; (exec 3<>"/dev/tcp/$address/50000") 2>/dev/null; }
wait_for "the server to listen" listening

timeout -k 5 300 "$root/usr/bin/tarnholt-client" -h "$address" >"$work/client.out" 2>"$work/client.err" &
client_pid=$!
window_shown() { window=$(xdotool search --onlyvisible --name '^Tarnholt Game Client$' 2>/dev/null | head -n1) && [ -n "$window" ]; }
wait_for "the client's window" window_shown
focused() { xdotool windowfocus "$window" && [ "$(xdotool getwindowfocus)" = "$window" ]; }
wait_for "the window to take the focus" focused
xdotool type --delay 20 'Tester'
xdotool key Return
wait_for "the welcome" grep -q '^Player id ' "$work/client.out"

# Hold D until the server has moved the player.
xdotool keydown d
wait_for "a move" grep -q "^updated the current player's location " "$work/client.out"
xdotool keyup d

"$close_window" "$window"
status=0
wait "$client_pid" || status=$?
client_pid=''
[ "$status" = 0 ] || fail "the client exited with status $status"
grep -qx "The resource path is $root/usr/share/tarnholt/resources/" "$work/client.out" \
  || fail "the client did not take its resources from the installed tree"
[ "$(tail -n3 "$work/client.out")" = $'Disconnecting now ...\nReceived signal to terminate client...\nReceived signal to terminate client...' ] \
  || fail "the game did not end normally"
grep -Eq '^([^ ]*Z )?join game 12345678 player ' "$work/server.log" || fail "the server saw no join"

kill -TERM "$server_pid"
status=0
wait "$server_pid" || status=$?
server_pid=''
[ "$status" = 0 ] || fail "the server exited with status $status on SIGTERM"
echo "ok: the installed client played a game on the installed server"
