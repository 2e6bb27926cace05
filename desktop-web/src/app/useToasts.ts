// Toasts: owns the one toast on the page (a newer one replaces it) and the
// short notices that end in one: an error's text, a copy to the clipboard.
// Reads no other hook; every other concern says what happened through it.

import { useCallback, useRef, useState, type ReactNode } from "react";
import type { ToastRecord, ToastTone } from "../components/Toast";
import { errorText } from "../shell/transport";

export interface Toasts {
  toast: ToastRecord | null;
  showToast: (message: ReactNode, tone: ToastTone) => void;
  /** A failed call's text as an error toast. */
  onError: (error: unknown) => void;
  dismissToast: () => void;
  /** Copies `text` and says whether it worked ("<label>已复制"). */
  copyText: (text: string, label: string) => void;
}

export function useToasts(): Toasts {
  const [toast, setToast] = useState<ToastRecord | null>(null);
  const toastCounter = useRef(0);

  const showToast = useCallback((message: ReactNode, tone: ToastTone) => {
    toastCounter.current += 1;
    setToast({ id: toastCounter.current, message, tone });
  }, []);
  const onError = useCallback((error: unknown) => showToast(errorText(error), "error"), [showToast]);
  const dismissToast = useCallback(() => setToast(null), []);

  const copyText = (text: string, label: string) => {
    // Inside the chain, so that a page without a clipboard fails the same way.
    Promise.resolve()
      .then(() => navigator.clipboard.writeText(text))
      .then(
        () => showToast(`${label}已复制`, "success"),
        () => showToast("复制失败", "error"),
      );
  };

  return { toast, showToast, onError, dismissToast, copyText };
}
