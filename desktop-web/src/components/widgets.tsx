// The small presentational pieces every screen shares. They hold no state
// but whether a tooltip is shown.

import { useCallback, useEffect, useRef, useState, type ButtonHTMLAttributes, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { joinClasses } from "../lib/classes";
import { aboveModals, topModal, useTopModal } from "./modalLayers";

export type AvatarSize = "sm" | "md" | "lg";

const AVATAR_SIZE: Record<AvatarSize, string> = {
  sm: "h-7 w-7 text-xs",
  md: "h-9 w-9 text-sm",
  lg: "h-12 w-12 text-lg",
};

/** The first character of a name (a whole character, also outside the BMP), upper case; "?" for none. */
export function initialOf(name: string): string {
  const first = Array.from(name)[0];
  return first ? first.toUpperCase() : "?";
}

export function Avatar({ name, size = "md", online }: { name: string; size?: AvatarSize; online?: boolean }) {
  return (
    <div
      className={joinClasses(
        "avatar avatar-placeholder",
        online === true && "avatar-online",
        online === false && "avatar-offline",
      )}
    >
      <div className={joinClasses("rounded-selector bg-neutral font-semibold text-neutral-content", AVATAR_SIZE[size])}>
        <span>{initialOf(name)}</span>
      </div>
    </div>
  );
}

export function EmptyState({ icon, title, children }: { icon: ReactNode; title: ReactNode; children?: ReactNode }) {
  return (
    <div className="hero h-full">
      <div className="hero-content max-w-md flex-col text-center">
        <div className="grid h-16 w-16 place-items-center rounded-box bg-base-200 text-xl opacity-70">{icon}</div>
        <div className="text-lg font-semibold">{title}</div>
        {children !== undefined && children !== null && children !== false && (
          <div className="text-sm opacity-55">{children}</div>
        )}
      </div>
    </div>
  );
}

export function Spinner({ label }: { label?: ReactNode }) {
  return (
    <span className="inline-flex items-center gap-2 text-sm opacity-60">
      <span className="loading loading-spinner loading-sm" />
      {label !== undefined && label !== null && label !== "" && <span>{label}</span>}
    </span>
  );
}

export type TooltipSide = "top" | "bottom" | "left" | "right";

const TOOLTIP_SIDE: Record<TooltipSide, string> = {
  top: "tooltip-top",
  bottom: "tooltip-bottom",
  left: "tooltip-left",
  right: "tooltip-right",
};

/**
 * A label shown at its child while the pointer is over it or the keyboard's
 * focus is in it. The bubble is the style library's tooltip, drawn in a
 * layer over the whole page at the child's box, so that no region that
 * scrolls or clips (the sidebar's rooms, the rail's lobbies) cuts it off.
 * A bubble belongs to the modal that was innermost when it showed (none for
 * the page): it is not drawn while another is, so a modal that opens under
 * the pointer (the settings from ⚙) has no bubble of the page over it.
 */
export function Tooltip({
  label,
  children,
  side = "top",
  className,
}: {
  label: string;
  children: ReactNode;
  side?: TooltipSide;
  className?: string;
}) {
  const anchor = useRef<HTMLDivElement>(null);
  const [shownAt, setShownAt] = useState<{ box: DOMRect; modal: HTMLElement | null } | null>(null);
  const modal = useTopModal();
  // A child with no box (hidden while shown, as the joined mark under the
  // pointer of a room's row) has nowhere to show it: the bubble goes
  // rather than standing at the page's corner. Behind an open modal it has
  // none either.
  const show = useCallback(() => {
    const r = anchor.current?.getBoundingClientRect();
    const visible = r && (r.width > 0 || r.height > 0) && aboveModals(anchor.current);
    setShownAt(visible ? { box: r, modal: topModal() } : null);
  }, []);
  const hide = useCallback(() => setShownAt(null), []);
  const box = shownAt !== null && shownAt.modal === modal ? shownAt.box : null;
  const shown = shownAt !== null;
  useEffect(() => {
    if (!shown) return;
    // It follows its child while shown: a list scrolled, the window resized.
    window.addEventListener("scroll", show, true);
    window.addEventListener("resize", show);
    return () => {
      window.removeEventListener("scroll", show, true);
      window.removeEventListener("resize", show);
    };
  }, [shown, show]);
  return (
    <div
      ref={anchor}
      className={joinClasses("inline-block", className)}
      data-tip={label}
      onPointerEnter={show}
      onPointerLeave={hide}
      onFocus={(event) => {
        if (event.target.matches(":focus-visible")) show();
      }}
      onBlur={hide}
    >
      {children}
      {box &&
        label !== "" &&
        createPortal(
          <div
            aria-hidden="true"
            className={joinClasses("tooltip tooltip-open pointer-events-none z-[1000]", TOOLTIP_SIDE[side])}
            style={{ position: "fixed", left: box.left, top: box.top, width: box.width, height: box.height }}
          >
            <div className="tooltip-content">{label}</div>
          </div>,
          document.body,
        )}
    </div>
  );
}

export type IconButtonProps = Omit<ButtonHTMLAttributes<HTMLButtonElement>, "type" | "aria-label"> & {
  label: string;
  className?: string;
  children: ReactNode;
};

export function IconButton({ label, className, children, ...buttonProps }: IconButtonProps) {
  return (
    <Tooltip label={label}>
      <button
        {...buttonProps}
        type="button"
        aria-label={label}
        className={joinClasses("btn btn-square btn-ghost btn-sm", className)}
      >
        {children}
      </button>
    </Tooltip>
  );
}

export function ModalHeader({
  title,
  eyebrow,
  onClose,
}: {
  title: ReactNode;
  eyebrow?: ReactNode;
  onClose: () => void;
}) {
  return (
    <div className="flex items-start justify-between gap-4 border-b border-base-300 px-6 py-5">
      <div className="min-w-0">
        {eyebrow !== undefined && eyebrow !== null && eyebrow !== "" && (
          <div className="text-xs font-medium uppercase tracking-[0.18em] opacity-45">{eyebrow}</div>
        )}
        <div className="text-xl font-semibold">{title}</div>
      </div>
      <IconButton label="关闭" onClick={onClose}>
        ×
      </IconButton>
    </div>
  );
}
