// The page-wide update store: the update state the title bar shows, the one
// check, the one download of a held update and the one installation, and
// the subscribers that hear every new state.
//
// Status: "idle" -> "downloading" when a check finds an update (downloaded
// at once) -> "ready" when the download ends -> "installing" on the user's
// click or on close -> the restart. A failed check or download gives
// "error"; `retryUpdate` goes back to "idle" and checks again. While an
// update is held, checks do nothing.

import { restartApp, updater, type DownloadEvent, type DownloadedBytes, type FoundUpdate } from "../shell/shell";

export type UpdateStatus = "idle" | "downloading" | "ready" | "installing" | "error";

export interface UpdaterState {
  status: UpdateStatus;
  /** The found update's version (absent when idle, and after a check that failed before finding one). */
  version?: string;
  /** Only while downloading; `totalBytes` once the download reported its size. */
  downloadedBytes?: number;
  totalBytes?: number;
}

export type UpdaterSubscriber = (state: UpdaterState) => void;

const store = {
  state: { status: "idle" } as UpdaterState,
  subscribers: new Set<UpdaterSubscriber>(),
  held: null as FoundUpdate | null,
  check: null as Promise<void> | null,
  /** The held update's download; kept once it ended, until the update is installed or released, or it failed. */
  download: null as Promise<DownloadedBytes> | null,
  /** Its bytes, once it ended (released with the update). */
  bytes: null as DownloadedBytes | null,
  installation: null as Promise<void> | null,
};

function publish(state: UpdaterState): void {
  store.state = state;
  for (const subscriber of [...store.subscribers]) subscriber(state);
}

function withVersion(status: UpdateStatus, version: string | undefined): UpdaterState {
  return version === undefined ? { status } : { status, version };
}

export function currentUpdaterState(): UpdaterState {
  return store.state;
}

export function subscribeUpdater(subscriber: UpdaterSubscriber): () => void {
  store.subscribers.add(subscriber);
  return () => {
    store.subscribers.delete(subscriber);
  };
}

function dropHeld(): void {
  store.held = null;
  store.download = null;
  store.bytes = null;
}

/** Publishes the download's progress, for one version. */
function progressHandler(version: string): (event: DownloadEvent) => void {
  let downloaded = 0;
  let total: number | undefined;
  return (event) => {
    if (event.kind === "finished") return;
    if (event.kind === "started") {
      total = event.contentLength;
      downloaded = 0;
    } else {
      downloaded += event.chunkLength;
    }
    // An installation waits for this download (the window was closed
    // meanwhile): the title bar goes on saying that it installs.
    if (store.installation) return;
    const state: UpdaterState = { status: "downloading", version, downloadedBytes: downloaded };
    if (total !== undefined) state.totalBytes = total;
    publish(state);
  };
}

async function runCheck(): Promise<void> {
  try {
    const update = await updater.check();
    if (!update) {
      publish({ status: "idle" });
      return;
    }
    store.held = update;
    const download = updater.download(update, progressHandler(update.version));
    store.download = download;
    publish({ status: "downloading", version: update.version, downloadedBytes: 0 });
    const bytes = await download;
    if (store.download === download) store.bytes = bytes;
    if (!store.installation) publish({ status: "ready", version: update.version });
  } catch {
    const version = store.held?.version;
    dropHeld();
    publish(withVersion("error", version));
  }
}

/** Starts or joins the one check (and the download it starts); never fails. */
export function checkForUpdate(): Promise<void> {
  if (store.check) return store.check;
  if (store.download) {
    return store.download.then(
      () => {},
      () => {},
    );
  }
  if (store.held) return Promise.resolve();
  const check = runCheck().finally(() => {
    if (store.check === check) store.check = null;
  });
  store.check = check;
  return check;
}

async function runInstall(update: FoundUpdate): Promise<void> {
  publish({ status: "installing", version: update.version });
  try {
    if (!store.download) throw "the update has not been downloaded";
    const bytes = await store.download;
    await updater.install(update, bytes);
    dropHeld();
    await restartApp();
  } catch (error) {
    publish({ status: "error", version: update.version });
    throw error;
  }
}

/** Installs the held update and restarts the application; fails when installing or restarting fails. */
export function installUpdate(): Promise<void> {
  if (store.installation) return store.installation;
  const update = store.held;
  if (!update) return Promise.resolve();
  const installation = runInstall(update).finally(() => {
    if (store.installation === installation) store.installation = null;
  });
  store.installation = installation;
  return installation;
}

/** Lets a held update go (its handles released), starts from "idle" and checks again; never fails. */
export async function retryUpdate(): Promise<void> {
  const held = store.held;
  const bytes = store.bytes;
  if (held) {
    await Promise.all([
      updater.release(held).catch(() => {}),
      bytes ? updater.release(bytes).catch(() => {}) : undefined,
    ]);
  }
  dropHeld();
  publish({ status: "idle" });
  await checkForUpdate();
}

/** True while an update is held or an installation is under way. */
export function isUpdatePending(): boolean {
  return store.held !== null || store.installation !== null;
}

/**
 * The percentage the title bar shows: only while downloading with a known
 * positive size; rounded to the nearest whole number (halves up), at most 100.
 */
export function downloadPercent(state: UpdaterState): number | null {
  if (state.status !== "downloading") return null;
  const total = state.totalBytes;
  if (typeof total !== "number" || !(total > 0)) return null;
  return Math.min(100, Math.round(((state.downloadedBytes ?? 0) / total) * 100));
}
