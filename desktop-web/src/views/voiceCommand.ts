// The voice views' toggles: one daemon command, then a fresh snapshot, so
// what the views show comes from the daemon and never from the click alone.

import { callBridge } from "../lib/bridge";
import { errorText } from "../shell/transport";

export async function sendVoiceCommand(
  method: "voice.mute" | "voice.deafen",
  params: Record<string, unknown>,
  refresh: () => Promise<void>,
  onError: (message: string) => void,
): Promise<void> {
  try {
    await callBridge(method, params);
    await refresh();
  } catch (error) {
    onError(errorText(error));
  }
}
