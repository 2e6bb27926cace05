#!/usr/bin/env bash
# Runs the system from the optimised build.
#
# The stand-ins start with the lobby of scripts/lib/run-lobby.json: a text
# room with a few messages (one with an attachment in the stand-in file
# storage) and a voice room on the lab's network N1, the signed-in user and
# Bo (B's user) its members.
#
# As root: the mesh lab (holvane-meshlab: the stand-in control plane and
# relay, coturn, and daemon B in its own network namespace, connected and
# in the lab's network, in voice there with a tone as its microphone and
# Bo present in the voice room), then daemon A inside its own namespace
# with its state, key and socket in ./run; once A serves, it is connected
# and entered too, and a ping to B, its status and its peers are printed.
#
# Without root (no namespaces): holvane-standin on loopback (control plane,
# relay, service API), and the daemon with its state, key and socket in
# ./run, talking to it; no daemon B, so Bo is offline.
#
# Either way the daemon is started by run/holvaned, a script written here
# that starts it as this run does. When the daemon ends (killed, or it
# failed) the run goes on: run/holvaned, in this terminal or another,
# starts it again under the open window. Its pid is kept in
# run/holvaned.pid, so that the end of the run stops it wherever it was
# started.
#
# Either way holvane-desktop starts once the daemon serves, with the real
# bridge beside it pointed at the same stand-ins and the daemon's socket
# (inside A's namespace as root), on $DISPLAY, or on an Xvfb display with
# openbox that it starts when there is none (its screenshot, taken every
# few seconds, is run/desktop.png). Its update server is the stand-ins',
# holding the version that runs (nothing to offer), so the title bar shows
# no update. The stand-ins log to run/standin.log;
# the mails they would send (a magic link asked for on the sign-in screen)
# are printed with the command that follows the link: run/holvane-desktop
# starts the program again in the same environment, and a second start
# hands its link to the running window:
#   run/holvane-desktop 'holvane://auth?code=...'
# Ctrl-C stops everything by pid: the daemon, the window, the stand-ins and
# the lab.
#
# Nothing started here uses the caller's session bus or may have one
# launched for the display (libdbus does that through dbus-launch for a
# program that finds a DISPLAY and no bus address, and that bus outlives
# the run): the lab's sound servers and keyrings run without a bus or on
# one of their own, and the desktop is given an address where nothing
# listens (its bridge then keeps this run's credentials in ./run).
#
# Each part is a function of its own; main() puts them in order.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
release=${RELEASE_DIR:-build/release}
bin="$root/$release"
daemon="$bin/daemon/cmd/holvaned/holvaned"
meshlab="$bin/testsupport/meshlab/holvane-meshlab"
ipc="$bin/testsupport/ipc_client/holvane-ipc"
run="$root/run"
# The state folder the daemon and the desktop's bridge share (the daemon
# enrols the device there, the bridge reads its token): $XDG_STATE_HOME/holvane
# for the bridge.
state_home="$run/state"
state="$state_home/holvane"
socket="$run/holvaned.sock"
# The daemon's pid, written by run/holvaned before it becomes the daemon.
daemon_pid_file="$run/holvaned.pid"
# The IPC key lies where a client whose XDG_CONFIG_HOME is run/config looks
# for it, so the desktop bridge reaches this daemon as the README shows.
ipc_key="$run/config/holvane/ipc.key"
lab_pid=""
standin_pid=""
daemon_pid=""
show_pid=""
desktop_pid=""
shots_pid=""
mails_pid=""
desktop="$bin/desktop-shell/holvane-desktop"
bridge="$bin/desktop-shell/holvane-desktop-bridge"
# What the stand-ins' update server serves under /downloads/.
updates="$run/updates"
update_url=""
standin="$bin/testsupport/standin/holvane-standin"
probe="$bin/desktop-shell/holvane-x11-probe"
# The lobby the stand-ins start with (holvane-standin's script form).
lobby="$root/scripts/lib/run-lobby.json"
source "$root/scripts/lib/x_display.sh"

# Stops one of our background shells and what it runs at that moment
# (a sleep, a ping, a program it waits for), by pid.
stop_pid() {
  local pid=$1 child
  [ -n "$pid" ] || return 0
  kill -STOP "$pid" 2>/dev/null || return 0
  for child in $(ps -o pid= --ppid "$pid"); do stop_pid "$child"; done
  kill -TERM "$pid" 2>/dev/null || true
  kill -CONT "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

need() {
  for f in "$@"; do
    [ -x "$f" ] || { echo "run: $f is not built" >&2; exit 1; }
  done
}

# Each run starts from an empty ./run: the stand-ins start with nothing, so
# an earlier run's device enrolment and sign-in would only be refused.
prepare_run_dir() {
  rm -rf "$run"
  mkdir -p "$state" "$updates" && chmod 700 "$run" "$state_home" "$state"
}

# The stand-ins on loopback (no root: no lab), with their CA and log in ./run.
start_standins() {
  python3 -c 'import json, sys; s = json.load(open(sys.argv[1])); s["updates"] = {"root": sys.argv[2]}; print(json.dumps(s))' \
    "$lobby" "$updates" >"$run/standin.json"
  rm -f "$run/standin.ready"
  "$standin" -script "$run/standin.json" -ca-file "$run/ca.pem" -ready-file "$run/standin.ready" \
    -log "$run/standin.log" >"$run/standin.out" 2>&1 &
  standin_pid=$!
  for _ in $(seq 1 300); do
    [ -s "$run/standin.ready" ] && break
    kill -0 "$standin_pid" 2>/dev/null || { cat "$run/standin.out" >&2; exit 1; }
    sleep 0.1
  done
  [ -s "$run/standin.ready" ] || { echo "run: holvane-standin did not come up" >&2; exit 1; }
  control_url=$(ready_field control_url)
  service_url=$(ready_field service_url)
  update_url=$(ready_field update_url)
  ca_file="$run/ca.pem"
  echo "run: stand-ins up: control plane $control_url, service API $service_url (log: run/standin.log)"
}

ready_field() {
  python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$run/standin.ready" "$1"
}

# The daemon on its own, as a user runs it, against the stand-ins. Their
# relay listens on loopback, which a daemon refuses unless told otherwise.
run_daemon_alone() {
  write_daemon_script "" SSL_CERT_FILE="$ca_file" -- -control-url "$control_url" -allow-local-relays "$@"
  start_daemon
}

# Writes run/holvaned: namespace $1 (none when empty), then the daemon's
# environment up to "--", then its options after the run's own. The script
# refuses to start a second daemon while one runs, and keeps the pid of the
# one it starts (the same process: `ip netns exec` and `env` exec in turn).
write_daemon_script() {
  local ns=$1 envs=() arg prefix="" line
  shift
  while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do
    envs+=("$1")
    shift
  done
  shift
  [ -n "$ns" ] && prefix="ip netns exec $(printf '%q' "$ns") "
  line="exec ${prefix}env"
  for arg in "${envs[@]}"; do line+=" $(printf '%q' "$arg")"; done
  for arg in "$daemon" -state-dir "$state" -socket "$socket" -ipc-key "$ipc_key" "$@"; do
    line+=" $(printf '%q' "$arg")"
  done
  cat >"$run/holvaned" <<SCRIPT
#!/usr/bin/env bash
# holvaned as make run started it: this run's state, key and socket, its
# control plane. Run it again while the run goes on to restart the daemon
# under the open window; the end of the run stops it.
set -eu
pid=\$(cat $(printf '%q' "$daemon_pid_file") 2>/dev/null || true)
if [ -n "\$pid" ] && [ "\$(readlink /proc/\$pid/exe 2>/dev/null)" = $(printf '%q' "$(readlink -f "$daemon")") ]; then
  echo "run/holvaned: the daemon runs already (pid \$pid)" >&2
  exit 1
fi
echo \$\$ >$(printf '%q' "$daemon_pid_file")
$line "\$@"
SCRIPT
  chmod 700 "$run/holvaned"
}

# The daemon's pid, when the one run/holvaned last started still runs.
running_daemon() {
  local pid
  pid=$(cat "$daemon_pid_file" 2>/dev/null) || return 1
  [ -n "$pid" ] && [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$(readlink -f "$daemon")" ] && echo "$pid"
}

# The first daemon runs in the background and the script waits for it, so
# that a signal to the script alone (not only Ctrl-C to the terminal's
# group) runs the trap at once; the trap stops the daemon by pid.
start_daemon() {
  "$run/holvaned" &
  daemon_pid=$!
}

# Waits for the first daemon; when it ends on its own, says how to start
# it again, and the run goes on until Ctrl-C or the end of `$1` (the lab,
# or the stand-ins without it).
wait_daemon() {
  local status=0
  wait "$daemon_pid" || status=$?
  daemon_pid=""
  echo "run: the daemon ended (status $status); the window and the rest stay up:" \
    "run/holvaned starts it again, Ctrl-C ends the run" >&2
  wait "$1" || true
}

# The first daemon is a child of this script, stopped by its pid; one
# started again by run/holvaned, from any terminal, is found by its pid file.
stop_daemon() {
  local pid
  if [ -n "$daemon_pid" ]; then
    kill -TERM "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
    daemon_pid=""
  fi
  if pid=$(running_daemon); then
    kill -TERM "$pid" 2>/dev/null || true
    # No child of this script: waited for by its /proc entry.
    for _ in $(seq 1 100); do
      [ -d "/proc/$pid" ] || break
      sleep 0.1
    done
  fi
}

# The daemon enrols this device for the lab's user (the stand-ins' default
# user without the lab), so that the desktop's bridge finds the device's
# token in the state folder they share and the window opens signed in.
# Signing out retires the device; a magic link signs in again.
enrol_daemon() {
  local token=${MESHLAB_A_TOKEN:-user-access-token} user=${MESHLAB_A_USER:-user-1}
  a_ipc EnrollDevice access_token="$token" user_id="$user" device_name="$(uname -n)" >/dev/null ||
    echo "run: the daemon did not enrol the device; sign in with a magic link instead" >&2
}

# holvane-desktop with its bridge, in namespace $1 (none when empty), once
# the daemon serves and has enrolled the device; run/holvane-desktop starts
# it again the same way.
start_desktop() {
  local ns=$1
  if [ -z "${DISPLAY:-}" ]; then
    start_x_display || return 0
    echo "run: no display: holvane-desktop runs on Xvfb $DISPLAY; its screen: run/desktop.png"
    if [ -x "$probe" ]; then
      (while sleep 3; do "$probe" shot "$run/desktop.png.tmp" && mv "$run/desktop.png.tmp" "$run/desktop.png"; done) &
      shots_pid=$!
    fi
  fi
  mkdir -p "$run/desktop/runtime" "$run/desktop/data" "$run/desktop/cache"
  chmod 700 "$run/desktop" "$run/desktop/runtime"
  local prefix=""
  [ -n "$ns" ] && prefix="ip netns exec $ns"
  # A session bus address where nothing listens: the desktop needs no bus,
  # and on the user's it would activate services there (a keyring holding
  # this run's throwaway credentials among them) that outlive the run;
  # with none, GLib would launch a bus for the display. The bridge keeps
  # its credentials in its private files under ./run instead.
  cat >"$run/holvane-desktop" <<SCRIPT
#!/bin/sh
# holvane-desktop as make run started it: the stand-ins, this run's daemon.
exec $prefix env DBUS_SESSION_BUS_ADDRESS='unix:path=$run/desktop/no-session-bus' DISPLAY='$DISPLAY' \\
  SSL_CERT_FILE='$ca_file' HOLVANE_UPDATER_ENDPOINT='$update_url/latest.json' \\
  HOLVANE_CONTROL_URL='$control_url' HOLVANE_SERVICE_URL='$service_url' HOLVANE_DAEMON_SOCKET='$socket' \\
  XDG_CONFIG_HOME='$run/config' XDG_DATA_HOME='$run/desktop/data' XDG_CACHE_HOME='$run/desktop/cache' \\
  XDG_STATE_HOME='$state_home' XDG_RUNTIME_DIR='$run/desktop/runtime' '$desktop' "\$@"
SCRIPT
  chmod 700 "$run/holvane-desktop"
  (
    for _ in $(seq 1 300); do
      a_ipc -timeout 5 Ping >/dev/null 2>&1 && break
      sleep 0.2
    done
    enrol_daemon
    echo "run: starting holvane-desktop (again by hand: run/holvane-desktop 'holvane://...')"
    exec "$run/holvane-desktop" >"$run/desktop.out" 2>&1
  ) &
  desktop_pid=$!
}

# The stand-ins' update server holds the version that runs, made as a
# release is (scripts/make-update.sh, signed with a key of this run's own
# that the build does not trust): the desktop's check finds nothing newer,
# as after a real release, and the title bar shows no update.
hold_running_version() {
  local version
  version=$(sed -n 's/^HOLVANE_DESKTOP_VERSION:STRING=//p' "$bin/CMakeCache.txt")
  minisign -G -W -f -p "$run/update.pub" -s "$run/update.key" >/dev/null
  "$root/scripts/make-update.sh" --version "$version" --key "$run/update.key" --url "$update_url" \
    --out "$updates" --desktop "$desktop" --bridge "$bridge" >/dev/null
}

# The mails the stand-in control plane would send (magic links), printed.
print_mails() {
  python3 -u "$root/scripts/lib/print_mails.py" "$run/standin.log" run/holvane-desktop &
  mails_pid=$!
}

stop_desktop() {
  local pid
  for pid in "$desktop_pid" "$shots_pid" "$mails_pid"; do stop_pid "$pid"; done
  desktop_pid=""
  shots_pid=""
  mails_pid=""
  stop_x_display
}

stop_standins() {
  if [ -n "$standin_pid" ]; then
    kill -TERM "$standin_pid" 2>/dev/null || true
    wait "$standin_pid" 2>/dev/null || true
    standin_pid=""
  fi
}

# Starts holvane-meshlab in the background and waits for its variables.
start_mesh_lab() {
  echo "run: starting the mesh lab (stand-ins, relay, coturn, daemon B)"
  local audio=()
  # Voice between A and B needs a sound server per daemon; with them B
  # waits in the lobby's voice room, its tone for a microphone.
  [ -x /usr/bin/pulseaudio ] && audio=(-audio -voice B)
  "$meshlab" -holvaned "$daemon" -daemons B -connect -seed "$lobby" -updates "$updates" -env-file "$run/lab.env" \
    -log "$run/standin.log" "${audio[@]}" "${MESHLAB_ARGS[@]}" >"$run/lab.out" 2>&1 &
  lab_pid=$!
  for _ in $(seq 1 600); do
    [ -s "$run/lab.env" ] && break
    if ! kill -0 "$lab_pid" 2>/dev/null; then
      echo "run: the mesh lab failed:" >&2
      cat "$run/lab.out" >&2
      exit 1
    fi
    sleep 0.2
  done
  [ -s "$run/lab.env" ] || { echo "run: the mesh lab did not come up in 120 s" >&2; exit 1; }
  # shellcheck disable=SC1091
  . "$run/lab.env"
  control_url=$MESHLAB_CONTROL_URL
  service_url=$MESHLAB_SERVICE_URL
  update_url=$MESHLAB_UPDATE_URL
  ca_file=$MESHLAB_CA_FILE
  echo "run: lab up: control plane $MESHLAB_CONTROL_URL, daemon B at $MESHLAB_B_IP4 in $MESHLAB_B_NS"
}

# Stops the lab by its pid; it removes everything it made.
stop_mesh_lab() {
  if [ -n "$lab_pid" ]; then
    kill -TERM "$lab_pid" 2>/dev/null || true
    wait "$lab_pid" 2>/dev/null || true
    lab_pid=""
  fi
}

a_ipc() { "$ipc" -socket "$socket" -ipc-key "$ipc_key" "$@"; }
b_ipc() { "$ipc" -socket "$MESHLAB_B_SOCKET" -ipc-key "$MESHLAB_B_IPC_KEY" "$@"; }

# Once A serves: connect, enter the lab's network, and show what A sees.
show_daemon_a() {
  for _ in $(seq 1 300); do
    a_ipc -timeout 5 Ping >/dev/null 2>&1 && break
    sleep 0.2
  done
  if ! { a_ipc Connect && a_ipc EnterNetwork network_id="$MESHLAB_NETWORK"; }; then
    echo "run: daemon A did not connect and enter $MESHLAB_NETWORK (its answer above)" >&2
    return 0
  fi
  # B entered before A registered: entering again, B sees A now rather
  # than at its next mesh poll (30 s).
  b_ipc EnterNetwork network_id="$MESHLAB_NETWORK" >/dev/null
  echo "run: daemon A's peers right after entering (the relay carries B):"
  a_ipc ListPeers
  echo "run: ping from A to B ($MESHLAB_B_IP4):"
  # Three answers within 15 s: the first handshake can miss B until B's
  # relay client is up, and WireGuard tries again after 5 s.
  ip netns exec "$MESHLAB_A_NS" ping -c 3 -i 0.5 -w 15 "$MESHLAB_B_IP4" || true
  # The direct path takes a few seconds of probes once ICE has connected.
  for _ in $(seq 1 150); do
    a_ipc ListPeers | grep -Eq '"path": ?"direct"' && break
    sleep 0.2
  done
  echo "run: daemon A's status:"
  a_ipc GetStatus
  echo "run: daemon A's peers:"
  a_ipc ListPeers
  local keyB
  keyB=$(b_ipc GetLocalProfile | sed -n 's/.*"public_key": *"\([^"]*\)".*/\1/p' | head -n 1)
  echo "run: to send B back to the relay, in another terminal:"
  echo "  $ipc -socket $socket -ipc-key $ipc_key ForceDERP peer_public_key=$keyB"
  if [ -n "${MESHLAB_B_AUDIO_PULSE_SERVER:-}" ]; then
    echo "run: B is in voice in $MESHLAB_NETWORK (its microphone a 440 Hz tone): choose the voice room" \
      "语音室 in the window to talk with Bo, or holvane-ipc SetVoiceInputMode mode=3 and VoiceJoin on A," \
      "then GetVoiceStatus"
  else
    echo "run: no pulseaudio, so no voice: B is not in the voice room"
  fi
  echo "run: daemon A runs in the background (run/holvaned starts it again once it ended);" \
    "Ctrl-C stops it and removes the lab"
}

# Daemon A in its namespace, signed in as the lab's user, with the lab's
# sound server for A when there is one.
run_daemon_a() {
  local audio=()
  if [ -n "${MESHLAB_A_AUDIO_PULSE_SERVER:-}" ]; then
    audio=(HOME="$MESHLAB_A_AUDIO_HOME" XDG_RUNTIME_DIR="$MESHLAB_A_AUDIO_RUNTIME_DIR"
      PULSE_SERVER="$MESHLAB_A_AUDIO_PULSE_SERVER")
  fi
  write_daemon_script "$MESHLAB_A_NS" SSL_CERT_FILE="$MESHLAB_CA_FILE" HOLVANE_DAEMON_JWT="$MESHLAB_A_TOKEN" \
    "${audio[@]}" -- -control-url "$MESHLAB_CONTROL_URL" "$@"
  start_daemon
}

main() {
  need "$daemon" "$desktop" "$bridge" "$standin" "$ipc"
  prepare_run_dir
  # Ctrl-C reaches the daemon and the rest alike; the trap then stops what
  # is left, by pid.
  trap 'exit 130' INT TERM
  if [ "$(id -u)" != 0 ]; then
    echo "run: not root, so no mesh lab (it needs network namespaces): the stand-ins and the daemon alone" >&2
    trap 'stop_desktop; stop_daemon; stop_standins' EXIT
    start_standins
    hold_running_version
    print_mails
    start_desktop ""
    run_daemon_alone "$@"
    wait_daemon "$standin_pid"
    return
  fi
  need "$meshlab"
  # Daemon A runs in the lab's namespace for A: it stops before the lab goes.
  trap 'stop_pid "$show_pid"; stop_desktop; stop_daemon; stop_mesh_lab' EXIT
  start_mesh_lab
  hold_running_version
  print_mails
  show_daemon_a &
  show_pid=$!
  start_desktop "$MESHLAB_A_NS"
  run_daemon_a "$@"
  wait_daemon "$lab_pid"
}

MESHLAB_ARGS=(${MESHLAB_ARGS:-})
main "$@"
