// The daemon snapshot: owns the last daemon.snapshot answer (status, voice,
// peers), polled every SNAPSHOT_POLL_MS while signed in and asked again after
// every step that changes it. Reads useSignIn's signed-in mark. Its poll
// starts right after useLobbies' lobby poll.

import { useCallback, useEffect, useState } from "react";
import { SNAPSHOT_POLL_MS } from "../constants";
import { callBridge } from "../lib/bridge";
import { NO_SNAPSHOT, type Snapshot } from "../lib/daemon";
import { startPoll } from "../lib/poll";

export interface Daemon {
  snapshot: Snapshot;
  refreshSnapshot: () => Promise<void>;
}

export function useDaemon(signedIn: boolean): Daemon {
  const [snapshot, setSnapshot] = useState<Snapshot>(NO_SNAPSHOT);

  const refreshSnapshot = useCallback(async () => {
    setSnapshot((await callBridge<Snapshot | null>("daemon.snapshot")) ?? NO_SNAPSHOT);
  }, []);

  useEffect(() => {
    if (!signedIn) return;
    return startPoll(() => refreshSnapshot(), SNAPSHOT_POLL_MS);
  }, [signedIn, refreshSnapshot]);

  return { snapshot, refreshSnapshot };
}
