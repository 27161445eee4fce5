# Helpers for the tests written in bash, sourced by them. A script sets `work`, its own folder, and
# `logs`, the files under it that say what went wrong, before it calls them.

# fail MESSAGE...: says what failed, shows the end of each of the logs there is, and exits 1.
fail() {
  echo "FAIL: $*" >&2
  local log
  for log in "${logs[@]}"; do
    [ -f "$work/$log" ] && { echo "--- $log" >&2; tail -n 40 "$work/$log" >&2; }
  done
  exit 1
}

# wait_for DESCRIPTION COMMAND...: retries COMMAND every tenth of a second for up to 60 seconds.
wait_for() {
  local what=$1
  shift
  for _ in $(seq 600); do
    "$@" && return 0
    sleep 0.1
  done
  fail "timed out waiting for $what"
}

# games_beside_launcher LAUNCHER CLIENT SERVER: $work/games as an installed tree has it, the launcher
# with the programs it runs beside it; their state goes to $work/state.
games_beside_launcher() {
  mkdir -p "$work/games"
  cp "$1" "$work/games/tarnholt"
  ln -s "$2" "$work/games/tarnholt-client"
  ln -s "$3" "$work/games/tarnholt-server"
  export XDG_STATE_HOME=$work/state
}

# log_in PID: finds the game's window while PID (the client, or the launcher that runs it) is alive,
# gives it the focus and logs in as Tester. Sets `window`.
log_in() {
  local pid=$1
  window_shown() {
    kill -0 "$pid" 2>/dev/null || fail "the game ended before its window showed"
    window=$(xdotool search --onlyvisible --name '^Tarnholt Game Client$' 2>/dev/null | head -n1) && [ -n "$window" ]
  }
  wait_for "the client's window" window_shown
  focused() { xdotool windowfocus "$window" && [ "$(xdotool getwindowfocus)" = "$window" ]; }
  wait_for "the window to take the focus" focused
  xdotool type --delay 20 'Tester'
  xdotool key Return
}
