// Push-to-talk: owns the global PTT_SHORTCUT registration while signed in;
// its presses and releases go to voice.ptt. A key another program holds is
// said in a warning toast. Reads useSignIn's signed-in mark and useToasts.

import { useEffect } from "react";
import { PTT_SHORTCUT } from "../constants";
import { callBridge } from "../lib/bridge";
import { globalShortcuts } from "../shell/shell";
import type { Toasts } from "./useToasts";

export function usePushToTalk(signedIn: boolean, { showToast }: Toasts): void {
  useEffect(() => {
    if (!signedIn) return;
    let active = true;
    globalShortcuts
      .register(PTT_SHORTCUT, (event) => {
        callBridge("voice.ptt", { pressed: event.state === "pressed" }).catch(() => {});
      })
      .catch(() => {
        if (active) showToast(`PTT 快捷键 ${PTT_SHORTCUT} 注册失败，可能被其他应用占用`, "warning");
      });
    return () => {
      active = false;
      globalShortcuts.unregister(PTT_SHORTCUT).catch(() => {});
    };
  }, [signedIn, showToast]);
}
