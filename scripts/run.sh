#!/usr/bin/env bash
# Runs the system from the optimised build: the daemon in the foreground,
# with its state, key and socket in ./run (so nothing touches the user's own).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
release=${RELEASE_DIR:-build/release}
daemon="$root/$release/daemon/cmd/holvaned/holvaned"
if [ ! -x "$daemon" ]; then
  echo "run: $daemon is not built" >&2
  exit 1
fi
state="$root/run/state"
mkdir -p "$state" && chmod 700 "$root/run" "$state"
# The IPC key lies where a client whose XDG_CONFIG_HOME is run/config looks
# for it, so the desktop bridge reaches this daemon as the README shows.
exec "$daemon" -state-dir "$state" -socket "$root/run/holvaned.sock" -ipc-key "$root/run/config/holvane/ipc.key" "$@"
