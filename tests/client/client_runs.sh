#!/usr/bin/env bash
# Runs the real client, case by case, and checks the exact lines it writes on each stream, their order
# and its exit status. Needs a display of its own: run it under tests/support/with-xvfb.
#
#   client_runs.sh BUILD_DIR CLOSE_WINDOW KEEP_LIBRARIES_LOADED CMAKE SERVER BINDIR RESOURCES
#                  WITH_SILENT_NAME_SERVER
#
# BINDIR and RESOURCES are where an install puts the client and its resources, relative to the prefix.
#
# A run that reaches the login screen has its window closed there, which sends the client on to
# connect. Most runs point it at a loopback address where nothing listens, so they end with the
# connection error; one runs a whole game against SERVER on 127.0.0.4.
set -uo pipefail

build=$(realpath "$1") close_window=$2 keep_libraries_loaded=$3 cmake=$4 server=$5
installed_bindir=$6 installed_resources=$7 with_silent_name_server=$8
client=$build/tarnholt-client
work=$(mktemp -d)
server_pid=
trap '[ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; rm -rf "$work"' EXIT
failures=0

# How long one run may take before it counts as a hang.
run_limit=60

# Sets `started` to the lines every run shows once the client has loaded everything from RESOURCES.
started_from() {
  started=("Initializing game" "<pointer>" "The resource path is $1/" "GameClient initialized")
}
# Boost's description of a connection that nothing accepted, without a source location.
refused="ERROR : connect: Connection refused [system:111]"

# The login screen is drawn on a background of grey 40. Reading a window that is going away can block,
# hence the limit.
login_screen_shown() {
  timeout 10 import -window "$1" -crop 1x1+10+10 txt:- 2>/dev/null | grep -q 'srgb(40,40,40)'
}

# The software GL driver is unloaded when the client's display closes, before the leak check at exit;
# what only its globals still hold would show as leaks from code no longer mapped. Kept loaded, that
# memory stays reachable. The preloaded library comes ahead of the sanitizer runtime, which must be
# told to accept that.
export LD_PRELOAD=$keep_libraries_loaded
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0

# Runs COMMAND until it ends, pressing the window's close button once the login screen shows.
run_client() {
  timeout -k 5 "$run_limit" "$@" >"$work/stdout" 2>"$work/stderr" &
  local pid=$! window
  while kill -0 "$pid" 2>/dev/null; do
    if window=$(timeout 10 xdotool search --name '^Tarnholt Game Client$' 2>/dev/null) \
      && login_screen_shown "$window"; then
      timeout 10 "$close_window" "$window"
      break
    fi
    sleep 0.1
  done
  wait "$pid"
}

# Prints each argument on a line of its own; nothing at all for no arguments.
lines() {
  (($#)) && printf '%s\n' "$@"
}

# run_case NAME STATUS COMMAND... stdout: LINE... stderr: LINE...
# The bundle pointer differs from run to run and is compared as a placeholder; SFML's notice that
# Xvfb cannot set vertical synchronisation is dropped.
run_case() {
  local name=$1 want_status=$2 part=command
  local -a command=() stdout=() stderr=()
  shift 2
  for arg; do
    case $part:$arg in
      *:stdout:) part=stdout ;;
      *:stderr:) part=stderr ;;
      command:*) command+=("$arg") ;;
      stdout:*) stdout+=("$arg") ;;
      stderr:*) stderr+=("$arg") ;;
    esac
  done

  run_client "${command[@]}"
  local status=$?
  sed -E 's/^0x[0-9a-f]+$/<pointer>/' "$work/stdout" >"$work/got_stdout"
  { grep -vx 'Setting vertical sync not supported' "$work/stderr" || true; } >"$work/got_stderr"
  lines "${stdout[@]}" >"$work/want_stdout"
  lines "${stderr[@]}" >"$work/want_stderr"

  if [ "$status" = "$want_status" ] && cmp -s "$work/want_stdout" "$work/got_stdout" \
    && cmp -s "$work/want_stderr" "$work/got_stderr"; then
    echo "ok: $name"
    return
  fi
  failures=$((failures + 1))
  echo "FAIL: $name"
  echo "  command: ${command[*]}"
  echo "  exit status $status, expected $want_status"
  diff -u --label "expected stdout" --label "stdout" "$work/want_stdout" "$work/got_stdout" | sed 's/^/  /'
  diff -u --label "expected stderr" --label "stderr" "$work/want_stderr" "$work/got_stderr" | sed 's/^/  /'
}

started_from "$build/resources"

run_case "start-up, login window closed" 1 "$client" -h 127.0.0.3 \
  stdout: "${started[@]}" "Set the hostname is 127.0.0.3" \
  stderr: "$refused"

# The window closed on the login screen still joins; the game loop then finds it closed and ends.
timeout -k 5 600 "$server" --bind 127.0.0.4 >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 300); do
  grep -Eq '^([^ ]*Z )?listening on 127.0.0.4:50000 ' "$work/server.log" && break
  sleep 0.1
done
run_case "whole run against a server" 0 "$client" -h 127.0.0.4 \
  stdout: "${started[@]}" "Set the hostname is 127.0.0.4" "The server sent : (1)350:250" \
  "Player id 1 Player pos 350,250" "Disconnecting now ..." \
  "Received signal to terminate client..." "Received signal to terminate client..."
kill "$server_pid"
wait "$server_pid"
server_pid=

# A name server that takes the question and never answers: the client gives up after its 10 s with
# the error of a lookup the name server itself gave up on. The resolver alone would wait minutes, and
# run_limit would end the client first. Making the name server's namespace takes root.
if "$with_silent_name_server" 127.0.0.5 true 2>"$work/namespace.err"; then
  run_case "a name server that never answers" 1 "$with_silent_name_server" 127.0.0.5 "$client" -h game.example \
    stdout: "${started[@]}" "Set the hostname is game.example" \
    stderr: "ERROR : resolve: Host not found (non-authoritative), try again later [asio.netdb:2]"
else
  echo "skip: a name server that never answers: $(cat "$work/namespace.err")"
fi

# Options, read once the window is open.
run_case "no options: game 12345678 on 127.0.0.1" 1 "$client" \
  stdout: "${started[@]}" \
  stderr: "$refused"
run_case "game id without digits" 1 "$client" --id abc \
  stdout: "${started[@]}" "Set the game id to 0" \
  stderr: "failed to set game id: Invalid argument"
run_case "game 0 refused after every option" 1 "$client" -i 0 -h 127.0.0.3 \
  stdout: "${started[@]}" "Set the game id to 0" "Set the hostname is 127.0.0.3" \
  stderr: "failed to set game id: Invalid argument"
run_case "digits up to the first other character" 1 "$client" --id 12abc -h 127.0.0.3 \
  stdout: "${started[@]}" "Set the game id to 12" "Set the hostname is 127.0.0.3" \
  stderr: "$refused"
run_case "-1 is the highest game" 1 "$client" --id -1 -h 127.0.0.3 \
  stdout: "${started[@]}" "Set the game id to 4294967295" "Set the hostname is 127.0.0.3" \
  stderr: "$refused"
run_case "game id beyond 32 bits refused" 1 "$client" --id 99999999999 -h 127.0.0.3 \
  stdout: "${started[@]}" "Set the game id to 0" "Set the hostname is 127.0.0.3" \
  stderr: "failed to set game id: Invalid argument"
for id_option in "-i5" "-i 5" "--id=5" "--id 5"; do
  # shellcheck disable=SC2086 # the option's words are split on purpose
  run_case "game as $id_option" 1 "$client" $id_option -h 127.0.0.3 \
    stdout: "${started[@]}" "Set the game id to 5" "Set the hostname is 127.0.0.3" \
    stderr: "$refused"
done
for host_option in "-h127.0.0.3" "-h 127.0.0.3" "--hostname=127.0.0.3" "--hostname 127.0.0.3"; do
  # shellcheck disable=SC2086
  run_case "host as $host_option" 1 "$client" $host_option \
    stdout: "${started[@]}" "Set the hostname is 127.0.0.3" \
    stderr: "$refused"
done
run_case "game given twice: the last wins" 1 "$client" --id 0 -i 5 -h 127.0.0.3 \
  stdout: "${started[@]}" "Set the game id to 0" "Set the game id to 5" "Set the hostname is 127.0.0.3" \
  stderr: "$refused"
run_case "host given twice: the last wins" 1 "$client" -h nowhere.invalid --hostname 127.0.0.3 \
  stdout: "${started[@]}" "Set the hostname is nowhere.invalid" "Set the hostname is 127.0.0.3" \
  stderr: "$refused"
run_case "empty host" 1 "$client" --hostname= \
  stdout: "${started[@]}" "Set the hostname is " \
  stderr: "$refused"
run_case "unknown long option goes on" 1 "$client" --port 9 -h 127.0.0.3 \
  stdout: "${started[@]}" "Set the hostname is 127.0.0.3" \
  stderr: "$client: unrecognized option '--port'" "$refused"
run_case "unknown short option goes on" 1 "$client" -x -h 127.0.0.3 \
  stdout: "${started[@]}" "Set the hostname is 127.0.0.3" \
  stderr: "$client: invalid option -- 'x'" "$refused"
run_case "option without its argument" 1 "$client" -h 127.0.0.3 -i \
  stdout: "${started[@]}" "Set the hostname is 127.0.0.3" \
  stderr: "$client: option requires an argument -- 'i'" "$refused"

# No display to open the window on: one line and status 1, before anything is loaded.
run_case "no display" 1 env -u DISPLAY "$client" -h 127.0.0.3 \
  stdout: "Initializing game" \
  stderr: "ERROR : no display to open the window on: DISPLAY is not set"
run_case "a display that cannot be opened" 1 env DISPLAY=:9999 "$client" -h 127.0.0.3 \
  stdout: "Initializing game" \
  stderr: "ERROR : cannot open display :9999"
run_case "a display without OpenGL" 1 "$(dirname "$0")/../support/with-xvfb" --without-glx "$client" -h 127.0.0.3 \
  stdout: "Initializing game" \
  stderr: "ERROR : cannot open the window: the display has no OpenGL (GLX)"

# Missing assets, in a copy of the build's client and resources.
copy=$work/copy
mkdir -p "$copy"
cp "$client" "$copy/"
copy_with_missing() {
  rm -rf "$copy/resources"
  cp -r "$build/resources" "$copy/"
  for file; do rm "$copy/resources/$file"; done
}
font=fonts/mono.ttf character=sprites/characters/orc1.png background=background/500x500.png
loaded_nothing=("Initializing game" "<pointer>" "The resource path is $copy/resources/")

copy_with_missing "$font"
run_case "font missing" 1 "$copy/tarnholt-client" -h 127.0.0.3 \
  stdout: "${loaded_nothing[@]}" stderr: "Failed to load font "
copy_with_missing "$character"
run_case "character missing" 1 "$copy/tarnholt-client" -h 127.0.0.3 \
  stdout: "${loaded_nothing[@]}" stderr: "Failed to load player sprite "
copy_with_missing "$background"
run_case "background missing" 1 "$copy/tarnholt-client" -h 127.0.0.3 \
  stdout: "${loaded_nothing[@]}" stderr: "Failed to load background texture "
copy_with_missing "$font" "$character" "$background"
run_case "all missing: the font is reported" 1 "$copy/tarnholt-client" -h 127.0.0.3 \
  stdout: "${loaded_nothing[@]}" stderr: "Failed to load font "
copy_with_missing "$character" "$background"
run_case "both images missing: the character is reported" 1 "$copy/tarnholt-client" -h 127.0.0.3 \
  stdout: "${loaded_nothing[@]}" stderr: "Failed to load player sprite "
# The window's icon is no asset the game needs: without it the run goes on as ever.
copy_with_missing icons/tarnholt-48.png
run_case "icon missing" 1 "$copy/tarnholt-client" -h 127.0.0.3 \
  stdout: "${loaded_nothing[@]}" "GameClient initialized" "Set the hostname is 127.0.0.3" stderr: "$refused"
rm -rf "$copy/resources"
run_case "no resources directory" 1 "$copy/tarnholt-client" -h 127.0.0.3 \
  stdout: "Initializing game" "<pointer>" "The resource path is /" \
  stderr: "Failed to get resources " "Failed to load font "

# The resources are found from the executable, whatever the working directory holds.
elsewhere=$work/elsewhere
mkdir -p "$elsewhere/resources" "$elsewhere/bin"
ln -s "$client" "$elsewhere/bin/tarnholt-client"
run_case "run from another working directory" 1 env -C "$elsewhere" "$client" -h 127.0.0.3 \
  stdout: "${started[@]}" "Set the hostname is 127.0.0.3" \
  stderr: "$refused"
run_case "run through a link in another directory" 1 env -C "$elsewhere" bin/tarnholt-client -h 127.0.0.3 \
  stdout: "${started[@]}" "Set the hostname is 127.0.0.3" \
  stderr: "$refused"

installed=$work/installed
if "$cmake" --install "$build" --prefix "$installed" >"$work/install.log" 2>&1; then
  started_from "$installed/$installed_resources"
  run_case "installed tree" 1 env -C "$elsewhere" "$installed/$installed_bindir/tarnholt-client" -h 127.0.0.3 \
    stdout: "${started[@]}" "Set the hostname is 127.0.0.3" \
    stderr: "$refused"
else
  failures=$((failures + 1))
  echo "FAIL: cmake --install"
  sed 's/^/  /' "$work/install.log"
fi

echo "$failures failed"
((failures == 0))
