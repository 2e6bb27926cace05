// The busy mark: owns whether a step that the controls must wait for is
// running (a sign-in step, a voice join or leave); the sign-in screen, the
// sidebar and the voice dock hold their buttons while it is set. Reads no
// other hook; useSignIn and useVoice set it.

import { useState } from "react";

export interface Busy {
  busy: boolean;
  setBusy: (busy: boolean) => void;
}

export function useBusy(): Busy {
  const [busy, setBusy] = useState(false);
  return { busy, setBusy };
}
