// The window's closing and the update checks, set up once per page: before
// the window goes the page leaves the network and its presence (at most
// CLOSE_LEAVE_TIMEOUT_MS), then installs a held update (which restarts the
// application) or closes. A second close request while the first is still
// handled closes at once.

import { CLOSE_LEAVE_TIMEOUT_MS, UPDATE_CHECK_INTERVAL_MS } from "../constants";
import { callBridge } from "../lib/bridge";
import { appWindow, type CloseRequest } from "../shell/shell";
import { checkForUpdate, installUpdate, isUpdatePending } from "./store";

let installed = false;
let closing = false;

/** Leaves the network and the presence together; ends when both have, or after CLOSE_LEAVE_TIMEOUT_MS. Never fails. */
export function leaveBeforeClose(): Promise<void> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<void>((done) => {
    timer = setTimeout(done, CLOSE_LEAVE_TIMEOUT_MS);
  });
  const both = Promise.allSettled([callBridge("network.leave"), callBridge("presence.leave")]).then(() => {});
  return Promise.race([both, timeout]).finally(() => clearTimeout(timer));
}

async function onCloseRequested(request: CloseRequest): Promise<void> {
  // Not prevented: the window closes at once.
  if (closing) return;
  request.preventDefault();
  closing = true;
  await leaveBeforeClose();
  try {
    if (isUpdatePending()) {
      await installUpdate();
    } else {
      await appWindow.destroy();
    }
  } catch {
    await appWindow.destroy().catch(() => {});
  }
}

/** The first call subscribes the close handler, checks for an update and starts the periodic check; later calls do nothing. */
export function installCloseHandler(): void {
  if (installed) return;
  installed = true;
  appWindow.onCloseRequested(onCloseRequested);
  void checkForUpdate();
  // For the life of the page.
  setInterval(() => void checkForUpdate(), UPDATE_CHECK_INTERVAL_MS);
}
