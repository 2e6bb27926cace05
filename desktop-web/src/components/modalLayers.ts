// The modals open now, the innermost last. The innermost one has the
// keyboard: it takes the focus when it opens, keeps Tab and Shift+Tab among
// its own controls, and gives the focus back to where it was when it
// closes. Tooltips ask which modal is innermost, so that none of the page
// behind it is drawn over it. Escape closes the innermost open layer of all,
// modal or menu, and only that one.

import { useLayoutEffect, useSyncExternalStore, type RefObject } from "react";
import { useLatest } from "../lib/useLatest";

const layers: HTMLElement[] = [];
const listeners = new Set<() => void>();

function changed(): void {
  for (const listener of listeners) listener();
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/** The innermost open modal's layer, or null while none is open. */
export function topModal(): HTMLElement | null {
  return layers.at(-1) ?? null;
}

/** `topModal`, drawn again whenever a modal opens or closes. */
export function useTopModal(): HTMLElement | null {
  return useSyncExternalStore(subscribe, topModal);
}

/** Whether `element` may be drawn over what is open now: no modal is, or it lies inside the innermost one. */
export function aboveModals(element: Element | null): boolean {
  const top = topModal();
  return top === null || (element !== null && top.contains(element));
}

const FOCUSABLE = "a[href], button, input, select, textarea, [tabindex]";

/** The controls of `root` that Tab stops at, in document order. */
function tabStops(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (el) =>
      el.tabIndex >= 0 &&
      !el.matches(":disabled") &&
      el.getClientRects().length > 0 &&
      getComputedStyle(el).visibility !== "hidden",
  );
}

/**
 * Makes `layer` (focusable itself, tabIndex -1) the innermost modal while it
 * is mounted. When it opens it takes the focus unless one of its own
 * controls already has it; when it closes the focus goes back to the
 * element that had it before, if that is still in the page.
 */
export function useModalFocus(layer: RefObject<HTMLElement | null>): void {
  useLayoutEffect(() => {
    const element = layer.current;
    if (!element) return;
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    layers.push(element);
    changed();
    if (!element.contains(document.activeElement)) element.focus({ preventScroll: true });

    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Tab" || topModal() !== element) return;
      const stops = tabStops(element);
      const at = document.activeElement;
      const first = stops[0];
      const last = stops[stops.length - 1];
      const inside = at instanceof HTMLElement && element.contains(at);
      let next: HTMLElement | undefined;
      if (!first || !last) next = element;
      else if (!inside) next = event.shiftKey ? last : first;
      else if (event.shiftKey && (at === first || at === element)) next = last;
      else if (!event.shiftKey && at === last) next = first;
      if (next) {
        event.preventDefault();
        next.focus();
      }
    };
    document.addEventListener("keydown", onKey, true);
    return () => {
      document.removeEventListener("keydown", onKey, true);
      layers.splice(layers.indexOf(element), 1);
      changed();
      // Only when the focus is in the modal, or went with it: a control
      // that the closing action focused elsewhere keeps it.
      const at = document.activeElement;
      const lost = at === null || at === document.body || element.contains(at);
      if (lost && before?.isConnected) before.focus({ preventScroll: true });
    };
  }, [layer]);
}

// What Escape closes: one entry per open modal or menu, the newest last.
const escapeLayers: RefObject<() => void>[] = [];

function onEscapeKey(event: KeyboardEvent): void {
  // A control that takes Escape for itself prevents the default first; an
  // input method ends its composition with it.
  if (event.key !== "Escape" || event.defaultPrevented || event.isComposing) return;
  const innermost = escapeLayers.at(-1);
  if (!innermost) return;
  event.preventDefault();
  innermost.current();
}

/**
 * While mounted, Escape anywhere in the window calls `onEscape`, unless a
 * layer opened later (a dialog over a dialog, a menu in one) is open too:
 * then that one alone closes.
 */
export function useEscape(onEscape: () => void): void {
  const latest = useLatest(onEscape);
  useLayoutEffect(() => {
    escapeLayers.push(latest);
    if (escapeLayers.length === 1) window.addEventListener("keydown", onEscapeKey);
    return () => {
      escapeLayers.splice(escapeLayers.indexOf(latest), 1);
      if (escapeLayers.length === 0) window.removeEventListener("keydown", onEscapeKey);
    };
  }, [latest]);
}
