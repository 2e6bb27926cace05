// The seam between the page and the native desktop shell.
//
// Everything the page asks of the native side goes through one
// `ShellTransport`: a command with named arguments that answers once, and
// notifications that the native side sends on its own. The desktop shell
// provides the real transport (below); tests connect a fake one.

/** Stops a subscription; calling it twice is harmless. */
export type Unsubscribe = () => void;

export interface ShellTransport {
  /** Runs one native command; resolves with its value, rejects with its error. */
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  /** Subscribes to one kind of native notification. */
  listen(event: string, handler: (payload: unknown) => void): Unsubscribe;
}

/** The text of a failure, whatever form the native side or a transport gave it. */
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string") {
    return (error as { message: string }).message;
  }
  return String(error);
}

// The desktop shell's wire form.
//
// Commands: the page posts {command, args, token} to the script message
// handler `holvane` (window.webkit.messageHandlers.holvane.postMessage), whose
// promise resolves with a reply object: {result: <JSON value>} on success, or
// {error: "<text>"} on failure. The handler is visible in every frame, so the
// shell gives the application's top frame alone a launch token (the window
// property NATIVE_TOKEN_PROPERTY) and refuses messages without it.
//
// Notifications: the shell dispatches a DOM CustomEvent named
// NATIVE_EVENT_NAME on window, with detail {event: "<name>", payload: <JSON>}.
// Notifications that belong to a command (the progress of a download) are
// dispatched before that command's reply.

export const NATIVE_HANDLER_NAME = "holvane";
export const NATIVE_EVENT_NAME = "holvane:shell";
export const NATIVE_TOKEN_PROPERTY = "__HOLVANE_SHELL_TOKEN__";

interface NativeMessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

/** What the real transport needs of the page's global object. */
export interface NativeHost {
  webkit?: { messageHandlers?: Record<string, NativeMessageHandler | undefined> };
  [NATIVE_TOKEN_PROPERTY]?: unknown;
  addEventListener(type: string, listener: (event: Event) => void): void;
  removeEventListener(type: string, listener: (event: Event) => void): void;
}

interface NativeReply {
  result?: unknown;
  error?: unknown;
}

/** The transport of the desktop shell, or null when the page runs outside it. */
export function nativeTransport(host: NativeHost = globalThis as unknown as NativeHost): ShellTransport | null {
  const handler = host.webkit?.messageHandlers?.[NATIVE_HANDLER_NAME];
  if (!handler || typeof handler.postMessage !== "function") return null;
  const token = host[NATIVE_TOKEN_PROPERTY];
  const stamp = typeof token === "string" ? { token } : {};
  return {
    async invoke(command, args) {
      let reply: unknown;
      try {
        reply = await handler.postMessage({ command, args, ...stamp });
      } catch (error) {
        throw errorText(error);
      }
      if (!reply || typeof reply !== "object") throw "desktop shell sent a malformed reply";
      const { result, error } = reply as NativeReply;
      if (error !== undefined && error !== null) throw errorText(error);
      return result === undefined ? null : result;
    },
    listen(event, handle) {
      const listener = (e: Event) => {
        const detail = (e as CustomEvent<{ event?: unknown; payload?: unknown }>).detail;
        if (detail && detail.event === event) handle(detail.payload === undefined ? null : detail.payload);
      };
      host.addEventListener(NATIVE_EVENT_NAME, listener);
      return () => host.removeEventListener(NATIVE_EVENT_NAME, listener);
    },
  };
}
