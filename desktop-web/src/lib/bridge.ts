// The one call path from the page to the desktop bridge.

import { bridgeCall } from "../shell/shell";

/**
 * Runs a bridge method. Resolves with the method's JSON result (null when the
 * reply carries none); rejects with the error text of the shell or the bridge,
 * a plain string, unchanged. It catches nothing: user actions show the text in
 * an error toast, periodic polls drop it.
 */
export async function callBridge<T = unknown>(method: string, params: Record<string, unknown> = {}): Promise<T> {
  const result = await bridgeCall(method, params);
  return (result ?? null) as T;
}
