// The one transient notice, top right above everything else, below the
// title bar and the headers. It dismisses itself after a while; every new
// record starts its own full time.

import { useEffect, type ReactNode } from "react";
import { useLatest } from "../lib/useLatest";
import { TOAST_ERROR_MS, TOAST_MS } from "../constants";

export type ToastTone = "success" | "error" | "warning" | "info";

export interface ToastRecord {
  id: number;
  /** Text, or text with outside names isolated in it. */
  message: ReactNode;
  tone: ToastTone;
}

const TONE_CLASS: Record<ToastTone, string> = {
  success: "alert-success",
  error: "alert-error",
  warning: "alert-warning",
  info: "alert-info",
};

export function toastDuration(tone: ToastTone): number {
  return tone === "error" ? TOAST_ERROR_MS : TOAST_MS;
}

export function Toast({ toast, onDismiss }: { toast: ToastRecord | null; onDismiss: () => void }) {
  // The timer follows the record, not the callback: a parent that redraws
  // with a new onDismiss must not restart it.
  const dismiss = useLatest(onDismiss);

  useEffect(() => {
    if (!toast) return;
    const timer = setTimeout(() => dismiss.current(), toastDuration(toast.tone));
    return () => clearTimeout(timer);
  }, [toast, dismiss]);

  if (!toast) return null;
  return (
    // Top right, below the title bar (2.5rem, its window controls at the
    // right) and the member column's header (4rem) beneath it.
    <div className="toast toast-top toast-end top-28 z-[100]">
      <div role={toast.tone === "error" ? "alert" : "status"} className={`alert ${TONE_CLASS[toast.tone]} shadow-lg`}>
        <span className="max-w-sm whitespace-normal break-words">{toast.message}</span>
        <button type="button" className="btn btn-circle btn-ghost btn-xs" aria-label="关闭提示" onClick={onDismiss}>
          ×
        </button>
      </div>
    </div>
  );
}
