// The page's modals: the open layer with its backdrop, and the frame of the
// settings and diagnostics dialogs built on it (a header with a close button
// over a body that scrolls by itself). Every one closes on Escape.

import { useRef, type ReactNode } from "react";
import { joinClasses } from "../lib/classes";
import { useEscape, useModalFocus } from "./modalLayers";
import { ModalHeader } from "./widgets";

/**
 * The style library's open modal; a mouse press on the backdrop itself (not
 * inside the box) and Escape call `onCancel`. It has the keyboard while it is
 * the innermost one open (modalLayers.ts).
 */
export function ModalLayer({
  className,
  label,
  labelledBy,
  onCancel,
  children,
}: {
  className?: string;
  label?: string;
  labelledBy?: string;
  onCancel: () => void;
  children: ReactNode;
}) {
  const layer = useRef<HTMLDivElement>(null);
  useModalFocus(layer);
  useEscape(onCancel);
  return (
    <div
      ref={layer}
      tabIndex={-1}
      className={joinClasses("modal modal-open outline-none", className)}
      role="dialog"
      aria-modal="true"
      aria-label={label}
      aria-labelledby={labelledBy}
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onCancel();
      }}
    >
      {children}
    </div>
  );
}

// Literal class texts, so the style sheet's scan finds them.
const SIZES = {
  settings: { box: "max-h-[88vh] max-w-2xl", body: "max-h-[calc(88vh-5rem)]" },
  diagnostics: { box: "max-h-[90vh] max-w-4xl", body: "max-h-[calc(90vh-5rem)]" },
} as const;

export function PanelModal({
  title,
  size,
  onClose,
  children,
}: {
  title: string;
  size: keyof typeof SIZES;
  onClose: () => void;
  children: ReactNode;
}) {
  const { box, body } = SIZES[size];
  // Below the toast (level 100): a failure shown while the dialog is open is seen.
  return (
    <ModalLayer className="z-[90]" label={title} onCancel={onClose}>
      <div className={joinClasses("modal-box overflow-hidden p-0", box)}>
        <ModalHeader title={title} onClose={onClose} />
        {/* The sections keep their height; the body scrolls instead. */}
        <div className={joinClasses("flex flex-col gap-4 overflow-y-auto p-6 *:shrink-0", body)}>{children}</div>
      </div>
    </ModalLayer>
  );
}

/** One bordered card of such a dialog, named by its title (`label` when the title is more than text). */
export function PanelCard({
  title,
  label,
  gap = "gap-4",
  children,
}: {
  title: ReactNode;
  label?: string;
  gap?: "gap-3" | "gap-4";
  children: ReactNode;
}) {
  return (
    <section
      aria-label={label ?? (typeof title === "string" ? title : undefined)}
      className={joinClasses("card border border-base-300 bg-base-200 p-5", gap)}
    >
      <h3 className="flex items-center gap-2 text-base font-semibold">{title}</h3>
      {children}
    </section>
  );
}
