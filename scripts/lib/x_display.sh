# Sourced by scripts that show a window: start_x_display starts Xvfb on a
# display number of its own choosing (-displayfd) with openbox managing the
# windows, exports DISPLAY, and sets x_display_pids; stop_x_display stops
# both by pid and removes the window manager's home.
x_display_pids=()
x_display_home=""

start_x_display() {
  x_display_home=$(mktemp -d /tmp/hvx.XXXXXX)
  local fifo="$x_display_home/displayfd" number=""
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$fifo" >/dev/null 2>&1 &
  x_display_pids+=($!)
  # The number arrives once the server accepts clients.
  read -r -t 30 number <"$fifo" || true
  if [ -z "$number" ]; then
    echo "Xvfb did not start" >&2
    stop_x_display
    return 1
  fi
  export DISPLAY=":$number"
  HOME="$x_display_home" openbox >/dev/null 2>&1 &
  x_display_pids+=($!)
  # openbox announces itself on the root window once it manages windows.
  for _ in $(seq 1 150); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && return 0
    sleep 0.1
  done
  echo "openbox did not start" >&2
  stop_x_display
  return 1
}

stop_x_display() {
  local pid
  for ((i = ${#x_display_pids[@]} - 1; i >= 0; i--)); do
    pid=${x_display_pids[i]}
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  x_display_pids=()
  if [ -n "$x_display_home" ]; then rm -rf "$x_display_home"; fi
  x_display_home=""
}
