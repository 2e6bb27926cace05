// Links meant for another program: a primary-button click, without Meta or
// Alt, on a link that opens in a new window (target "_blank"), or on any
// link while Ctrl or Shift is held, opens a web, mail or telephone link in
// the system's handler instead of navigating the page. Every other click is
// left to the page (the shell keeps the view on the page's own origin).

import { openUrl, type Unsubscribe } from "./shell";

/** The schemes the opener hands to the system, as URL's `protocol` writes them. */
const OPENABLE = new Set(["http:", "https:", "mailto:", "tel:"]);

interface LinkLike {
  href: string;
  target: string;
}

/** What the decision reads of a click. */
export interface LinkClick {
  button: number;
  metaKey: boolean;
  altKey: boolean;
  ctrlKey: boolean;
  shiftKey: boolean;
  defaultPrevented: boolean;
  target: EventTarget | null;
}

function linkOf(target: EventTarget | null): LinkLike | null {
  const closest = (target as { closest?: (selector: string) => unknown } | null)?.closest;
  if (typeof closest !== "function") return null;
  const link = closest.call(target, "a[href]") as LinkLike | null;
  return link && typeof link.href === "string" ? link : null;
}

/** The URL a click hands to the opener, or null when the click is the page's. */
export function linkToOpen(click: LinkClick): string | null {
  if (click.defaultPrevented || click.button !== 0 || click.metaKey || click.altKey) return null;
  const link = linkOf(click.target);
  if (!link) return null;
  if (link.target !== "_blank" && !click.ctrlKey && !click.shiftKey) return null;
  let protocol: string;
  try {
    protocol = new URL(link.href).protocol;
  } catch {
    return null;
  }
  return OPENABLE.has(protocol) ? link.href : null;
}

/** Watches every click on `target` (the document) from now on. */
export function installLinkOpener(
  target: Pick<Document, "addEventListener" | "removeEventListener"> = document,
): Unsubscribe {
  const onClick = (event: Event) => {
    const url = linkToOpen(event as MouseEvent);
    if (url === null) return;
    event.preventDefault();
    openUrl(url).catch(() => {});
  };
  target.addEventListener("click", onClick);
  return () => target.removeEventListener("click", onClick);
}
