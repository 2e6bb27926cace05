#!/usr/bin/env bash
# Runs the system from the optimised build.
#
# As root: the mesh lab (holvane-meshlab: the stand-in control plane and
# relay, coturn, and daemon B in its own network namespace, connected and
# in the lab's network), then daemon A in the foreground inside its own
# namespace with its state, key and socket in ./run; once A serves, it is
# connected and entered too, and a ping to B, its status and its peers are
# printed. Ctrl-C stops A and removes the whole lab.
#
# Without root (no namespaces): the daemon alone in the foreground, with
# its state, key and socket in ./run, talking to the default control plane.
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
state="$run/state"
socket="$run/holvaned.sock"
# The IPC key lies where a client whose XDG_CONFIG_HOME is run/config looks
# for it, so the desktop bridge reaches this daemon as the README shows.
ipc_key="$run/config/holvane/ipc.key"
lab_pid=""

need() {
  for f in "$@"; do
    [ -x "$f" ] || { echo "run: $f is not built" >&2; exit 1; }
  done
}

prepare_run_dir() {
  mkdir -p "$state" && chmod 700 "$run" "$state"
  rm -f "$run/lab.env"
}

# The daemon on its own, as a user runs it.
run_daemon_alone() {
  exec "$daemon" -state-dir "$state" -socket "$socket" -ipc-key "$ipc_key" "$@"
}

# Starts holvane-meshlab in the background and waits for its variables.
start_mesh_lab() {
  echo "run: starting the mesh lab (stand-ins, relay, coturn, daemon B)"
  "$meshlab" -holvaned "$daemon" -daemons B -connect -env-file "$run/lab.env" "${MESHLAB_ARGS[@]}" \
    >"$run/lab.out" 2>&1 &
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
  a_ipc Connect && a_ipc EnterNetwork network_id="$MESHLAB_NETWORK" || return 0
  # B entered before A registered: entering again, B sees A now rather
  # than at its next mesh poll (30 s).
  b_ipc EnterNetwork network_id="$MESHLAB_NETWORK" >/dev/null
  echo "run: ping from A to B ($MESHLAB_B_IP4) over the relay:"
  # Three answers within 15 s: the first handshake can miss B until B's
  # relay client is up, and WireGuard tries again after 5 s.
  ip netns exec "$MESHLAB_A_NS" ping -c 3 -i 0.5 -w 15 "$MESHLAB_B_IP4" || true
  echo "run: daemon A's status:"
  a_ipc GetStatus
  echo "run: daemon A's peers:"
  a_ipc ListPeers
  echo "run: daemon A runs in the foreground; Ctrl-C stops it and removes the lab"
}

# Daemon A in the foreground, in its namespace, signed in as the lab's user.
run_daemon_a() {
  ip netns exec "$MESHLAB_A_NS" env SSL_CERT_FILE="$MESHLAB_CA_FILE" HOLVANE_DAEMON_JWT="$MESHLAB_A_TOKEN" \
    "$daemon" -state-dir "$state" -socket "$socket" -ipc-key "$ipc_key" -control-url "$MESHLAB_CONTROL_URL" "$@"
}

main() {
  need "$daemon"
  prepare_run_dir
  if [ "$(id -u)" != 0 ]; then
    echo "run: not root, so no mesh lab (it needs network namespaces): the daemon runs alone" >&2
    run_daemon_alone "$@"
  fi
  need "$meshlab" "$ipc"
  trap stop_mesh_lab EXIT
  # Ctrl-C reaches A and the lab alike; the trap then waits for the lab.
  trap 'exit 130' INT TERM
  start_mesh_lab
  show_daemon_a &
  run_daemon_a "$@" || true
}

MESHLAB_ARGS=(${MESHLAB_ARGS:-})
main "$@"
