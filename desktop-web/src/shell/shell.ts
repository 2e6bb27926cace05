// The page's one path to the native side: the application command
// `bridge_call` and the shell services the page uses (window, close request,
// deep links, global shortcut, file dialog, opener, restart, updater).
//
// Every operation rejects with a plain error text. The entry connects the
// desktop shell's transport once, before the first render; tests connect a
// fake one. Subscriptions belong to the transport connected when they were
// made.

import { errorText, type ShellTransport, type Unsubscribe } from "./transport";

export type { ShellTransport, Unsubscribe } from "./transport";

/** The failure of every operation while no shell is connected (a plain browser). */
export const SHELL_UNAVAILABLE = "desktop shell unavailable";

/** Native command and notification names. */
export const Commands = {
  bridgeCall: "bridge_call",
  windowMinimize: "window.minimize",
  windowToggleMaximize: "window.toggle_maximize",
  windowClose: "window.close",
  windowDestroy: "window.destroy",
  windowStartDragging: "window.start_dragging",
  deepLinkCurrent: "deep_link.current",
  shortcutRegister: "shortcut.register",
  shortcutUnregister: "shortcut.unregister",
  dialogOpenFile: "dialog.open_file",
  openerOpenUrl: "opener.open_url",
  processRestart: "process.restart",
  updaterCheck: "updater.check",
  updaterDownload: "updater.download",
  updaterInstall: "updater.install",
  resourceRelease: "resource.release",
} as const;

export const Events = {
  windowCloseRequested: "window.close_requested",
  deepLinkOpened: "deep_link.opened",
  shortcutTriggered: "shortcut.triggered",
  updaterDownloadProgress: "updater.download_progress",
} as const;

let transport: ShellTransport | null = null;
let stopCloseListener: Unsubscribe | null = null;

/** Makes `next` the page's transport (null: no shell); the previous one is let go. */
export function connectShell(next: ShellTransport | null): void {
  stopCloseListener?.();
  stopCloseListener = null;
  transport = next;
  if (next) stopCloseListener = next.listen(Events.windowCloseRequested, () => void handleCloseRequest());
}

async function invoke(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
  if (!transport) throw SHELL_UNAVAILABLE;
  try {
    const value = await transport.invoke(command, args);
    return value === undefined ? null : value;
  } catch (error) {
    throw errorText(error);
  }
}

function listen(event: string, handler: (payload: unknown) => void): Unsubscribe {
  if (!transport) return () => {};
  let active = true;
  const stop = transport.listen(event, (payload) => {
    if (active) handler(payload);
  });
  return () => {
    if (!active) return;
    active = false;
    stop();
  };
}

async function invokeVoid(command: string, args: Record<string, unknown> = {}): Promise<void> {
  await invoke(command, args);
}

// ---- bridge ---------------------------------------------------------------

/** Runs one bridge method through the native side; resolves with its result (null when none). */
export function bridgeCall(method: string, params: Record<string, unknown> = {}): Promise<unknown> {
  return invoke(Commands.bridgeCall, { method, params });
}

// ---- window ---------------------------------------------------------------

/** Handed to close handlers: preventing keeps the window open; otherwise it is destroyed after the handlers. */
export class CloseRequest {
  #prevented = false;
  preventDefault(): void {
    this.#prevented = true;
  }
  get defaultPrevented(): boolean {
    return this.#prevented;
  }
}

export type CloseHandler = (request: CloseRequest) => void | Promise<void>;

const closeHandlers = new Set<CloseHandler>();

// The native side only reports the request; the page decides. The handlers
// run in the order they subscribed, each to its end; a handler that fails
// counts as one that did not prevent.
async function handleCloseRequest(): Promise<void> {
  const request = new CloseRequest();
  for (const handler of [...closeHandlers]) {
    try {
      await handler(request);
    } catch {
      // A failing handler must not keep the window from closing.
    }
  }
  if (!request.defaultPrevented) {
    await invoke(Commands.windowDestroy).catch(() => {});
  }
}

export const appWindow = {
  minimize: () => invokeVoid(Commands.windowMinimize),
  toggleMaximize: () => invokeVoid(Commands.windowToggleMaximize),
  /** Asks the window to close: raises the close request, which the handlers may prevent. */
  close: () => invokeVoid(Commands.windowClose),
  /** Closes the window at once, without a close request. */
  destroy: () => invokeVoid(Commands.windowDestroy),
  /** Moves the window with the pointer while the primary button is held. */
  startDragging: () => invokeVoid(Commands.windowStartDragging),
  onCloseRequested(handler: CloseHandler): Unsubscribe {
    closeHandlers.add(handler);
    return () => {
      closeHandlers.delete(handler);
    };
  },
};

// ---- deep links -----------------------------------------------------------

function urlList(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((url): url is string => typeof url === "string") : [];
}

export const deepLinks = {
  /**
   * The holvane: URLs the application was opened with that no page had yet
   * (empty when none); the shell hands each once, so a page asks once.
   */
  current: async (): Promise<string[]> => urlList(await invoke(Commands.deepLinkCurrent)),
  /** URLs opened while the application runs (a second start hands its link over this way). */
  onOpened: (handler: (urls: string[]) => void): Unsubscribe =>
    listen(Events.deepLinkOpened, (payload) => handler(urlList(payload))),
};

// ---- global shortcut ------------------------------------------------------

export type ShortcutState = "pressed" | "released";

export interface ShortcutEvent {
  shortcut: string;
  state: ShortcutState;
}

const shortcutListeners = new Map<string, Unsubscribe>();

export const globalShortcuts = {
  /** Registers `shortcut` (as "Ctrl+Shift+Space"); `handler` gets every press and release. */
  async register(shortcut: string, handler: (event: ShortcutEvent) => void): Promise<void> {
    shortcutListeners.get(shortcut)?.();
    const stop = listen(Events.shortcutTriggered, (payload) => {
      const event = payload as Partial<ShortcutEvent> | null;
      if (!event || event.shortcut !== shortcut) return;
      handler({ shortcut, state: event.state === "pressed" ? "pressed" : "released" });
    });
    shortcutListeners.set(shortcut, stop);
    try {
      await invoke(Commands.shortcutRegister, { shortcut });
    } catch (error) {
      if (shortcutListeners.get(shortcut) === stop) shortcutListeners.delete(shortcut);
      stop();
      throw error;
    }
  },
  async unregister(shortcut: string): Promise<void> {
    shortcutListeners.get(shortcut)?.();
    shortcutListeners.delete(shortcut);
    await invoke(Commands.shortcutUnregister, { shortcut });
  },
};

// ---- file dialog, opener, restart ----------------------------------------

/** The system's open dialog for one file (no folders): the chosen path, or null when cancelled. */
export async function pickFile(): Promise<string | null> {
  const value = await invoke(Commands.dialogOpenFile);
  return typeof value === "string" && value !== "" ? value : null;
}

/**
 * Opens a URL with the system's default handler (the browser for web pages).
 * There is deliberately no way to name the program to open it with: a page
 * that could name one could run any program.
 */
export function openUrl(url: string): Promise<void> {
  return invokeVoid(Commands.openerOpenUrl, { url });
}

/** Restarts the application (after an installed update). */
export function restartApp(): Promise<void> {
  return invokeVoid(Commands.processRestart);
}

// ---- updater ----------------------------------------------------------------

/** A handle that the native side holds for the page until it is released. */
export interface ResourceHandle {
  rid: number;
}

/** A newer update found by the check. */
export interface FoundUpdate extends ResourceHandle {
  version: string;
}

/** The downloaded, signature-checked bytes of an update. */
export type DownloadedBytes = ResourceHandle;

export type DownloadEvent =
  { kind: "started"; contentLength?: number } | { kind: "progress"; chunkLength: number } | { kind: "finished" };

interface WireProgress {
  channel?: unknown;
  event?: unknown;
  content_length?: unknown;
  chunk_length?: unknown;
}

function asHandle(value: unknown, what: string): ResourceHandle {
  const rid = (value as { rid?: unknown } | null)?.rid;
  if (typeof rid !== "number" || !Number.isFinite(rid)) throw `desktop shell sent a malformed ${what}`;
  return { rid };
}

function downloadEvent(wire: WireProgress): DownloadEvent | null {
  switch (wire.event) {
    case "started":
      return typeof wire.content_length === "number" && Number.isFinite(wire.content_length)
        ? { kind: "started", contentLength: wire.content_length }
        : { kind: "started" };
    case "progress":
      return { kind: "progress", chunkLength: typeof wire.chunk_length === "number" ? wire.chunk_length : 0 };
    case "finished":
      return { kind: "finished" };
    default:
      return null;
  }
}

let nextDownloadChannel = 1;

export const updater = {
  /** Asks the update server for a newer version: the update, or null when there is none. */
  async check(): Promise<FoundUpdate | null> {
    const value = await invoke(Commands.updaterCheck);
    if (value === null) return null;
    const { rid } = asHandle(value, "update");
    const version = (value as { version?: unknown }).version;
    if (typeof version !== "string") throw "desktop shell sent a malformed update";
    return { rid, version };
  },
  /** Downloads the update; `onEvent` follows the progress. Resolves with the bytes' handle. */
  async download(update: FoundUpdate, onEvent: (event: DownloadEvent) => void): Promise<DownloadedBytes> {
    const channel = nextDownloadChannel++;
    const stop = listen(Events.updaterDownloadProgress, (payload) => {
      const wire = (payload ?? {}) as WireProgress;
      if (wire.channel !== channel) return;
      const event = downloadEvent(wire);
      if (event) onEvent(event);
    });
    try {
      return asHandle(await invoke(Commands.updaterDownload, { rid: update.rid, channel }), "download");
    } finally {
      stop();
    }
  },
  /** Installs the downloaded update; the application restarts afterwards through `restartApp`. */
  install: (update: FoundUpdate, bytes: DownloadedBytes) =>
    invokeVoid(Commands.updaterInstall, { rid: update.rid, bytes_rid: bytes.rid }),
  /** Lets the native side drop a handle (a found update or its downloaded bytes). */
  release: (handle: ResourceHandle) => invokeVoid(Commands.resourceRelease, { rid: handle.rid }),
};
