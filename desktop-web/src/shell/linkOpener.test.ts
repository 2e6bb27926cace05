import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { FakeTransport } from "./fakeTransport";
import { installLinkOpener, linkToOpen, type LinkClick } from "./linkOpener";
import { connectShell } from "./shell";

function click(href: string | null, target: string, keys: Partial<LinkClick> = {}): LinkClick {
  const link = href === null ? null : { href, target };
  return {
    button: 0,
    metaKey: false,
    altKey: false,
    ctrlKey: false,
    shiftKey: false,
    defaultPrevented: false,
    target: { closest: (selector: string) => (selector === "a[href]" ? link : null) } as unknown as EventTarget,
    ...keys,
  };
}

describe("link opener", () => {
  it.each([
    ["a _blank https link", click("https://example.com/", "_blank"), "https://example.com/"],
    ["a _blank http link", click("http://example.com/a", "_blank"), "http://example.com/a"],
    ["a _blank mail link", click("mailto:a@example.com", "_blank"), "mailto:a@example.com"],
    ["a _blank telephone link", click("tel:+15550100", "_blank"), "tel:+15550100"],
    ["a link with Ctrl held", click("https://example.com/", "", { ctrlKey: true }), "https://example.com/"],
    ["a link with Shift held", click("https://example.com/", "", { shiftKey: true }), "https://example.com/"],
    ["a plain click on a link in the page", click("https://example.com/", ""), null],
    ["a same-page anchor", click("holvane-app://localhost/index.html#top", "", { ctrlKey: true }), null],
    ["Alt held", click("https://example.com/", "_blank", { altKey: true }), null],
    ["Meta held", click("https://example.com/", "_blank", { metaKey: true }), null],
    ["the middle button", click("https://example.com/", "_blank", { button: 1 }), null],
    ["a click the page handled itself", click("https://example.com/", "_blank", { defaultPrevented: true }), null],
    ["a file link", click("file:///etc/passwd", "_blank"), null],
    ["the application's own scheme", click("holvane://invite?lobby_id=a&code=b", "_blank"), null],
    ["a script link", click("javascript:alert(1)", "_blank"), null],
    ["a look-alike scheme", click("https-evil://x", "_blank"), null],
    ["no link at all", click(null, "_blank"), null],
  ])("%s", (_name, event, url) => {
    expect(linkToOpen(event)).toBe(url);
  });

  describe("installed", () => {
    let shell: FakeTransport;
    beforeEach(() => connectShell((shell = new FakeTransport())));
    afterEach(() => connectShell(null));

    it("opens through the opener instead of navigating, until removed", () => {
      const listeners = new Set<(event: Event) => void>();
      const doc = {
        addEventListener: (_type: string, listener: (event: Event) => void) => listeners.add(listener),
        removeEventListener: (_type: string, listener: (event: Event) => void) => listeners.delete(listener),
      } as unknown as Document;
      const stop = installLinkOpener(doc);
      let prevented = 0;
      const send = (event: LinkClick) => {
        for (const l of listeners) l({ ...event, preventDefault: () => prevented++ } as unknown as Event);
      };
      send(click("https://example.com/", "_blank"));
      send(click("https://example.com/", ""));
      expect(shell.callsOf("opener.open_url")).toEqual([{ url: "https://example.com/" }]);
      expect(prevented).toBe(1);
      stop();
      send(click("https://example.com/", "_blank"));
      expect(shell.callsOf("opener.open_url")).toHaveLength(1);
    });
  });
});
