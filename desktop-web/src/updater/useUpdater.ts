// The update state for a component: redrawn on every change. Its first use
// sets up the close handling and the update checks.

import { useEffect, useSyncExternalStore } from "react";
import { installCloseHandler } from "./closeHandler";
import { currentUpdaterState, subscribeUpdater, type UpdaterState } from "./store";

export function useUpdater(): UpdaterState {
  const state = useSyncExternalStore(subscribeUpdater, currentUpdaterState);
  useEffect(() => installCloseHandler(), []);
  return state;
}
