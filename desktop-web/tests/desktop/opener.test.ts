// The opener in the real window: links reach the system's default handlers
// (here a logging script registered for every scheme, and for plain text
// files) only for http, https, mailto and tel, whether the page asks
// directly or a link is clicked; the view itself never leaves the page.

import { describe, expect, it } from "vitest";
import { makeDirs, removeDirs, type DesktopApp } from "./app";
import { clickAt } from "./display";
import { logDefaultHandlers } from "./openerLog";
import { desktopSuite } from "./suite";
import { pause, waitUntil } from "../wait";

const suite = desktopSuite();

/** A launch whose default handler for everything is a script logging its argument. */
async function launchWithHandlers(): Promise<{ app: DesktopApp; opened: () => string[] }> {
  const dirs = makeDirs(suite.display);
  suite.defer(() => removeDirs(dirs));
  const opened = logDefaultHandlers(dirs);
  const app = await suite.launch({ dirs });
  return { app, opened };
}

describe("opener", () => {
  it("opens web, mail and telephone links in the default handler, and nothing else", async () => {
    const { app, opened } = await launchWithHandlers();
    for (const url of [
      "https://example.com/a?b=1",
      "http://example.com/",
      "mailto:someone@example.com",
      "tel:+15550100",
    ]) {
      expect(await app.invoke("opener.open_url", { url }), url).toEqual({ result: null });
    }
    expect(await app.invoke("opener.open_url", { url: "HTTPS://x" })).toEqual({ result: null });
    const allowed = [
      "https://example.com/a?b=1",
      "http://example.com/",
      "mailto:someone@example.com",
      "tel:+15550100",
      "https://x",
    ];
    await waitUntil(() => opened().length === allowed.length);
    expect(opened().sort()).toEqual([...allowed].sort());

    for (const url of [
      "file:///etc/passwd",
      "holvane://invite?lobby_id=a&code=b",
      "javascript:alert(1)",
      "ftp://example.com/",
      "https-evil://x",
      "relative/path",
    ]) {
      expect(await app.invoke("opener.open_url", { url }), url).toEqual({
        error: `opener.open_url: not allowed to open ${url}`,
      });
    }
    for (const key of ["with", "program"]) {
      expect(await app.invoke("opener.open_url", { url: "https://example.com/", [key]: "/bin/sh" })).toEqual({
        error: `opener.open_url takes a url alone, not "${key}"`,
      });
    }
    await pause(1_000);
    expect(opened()).toHaveLength(allowed.length);
  });

  it("opens a clicked link through the opener for _blank, Ctrl and Shift, and the view stays on the page", async () => {
    const { app, opened } = await launchWithHandlers();
    const start = await app.session.url();
    await app.session.execute(
      `const box = document.createElement("div");
       box.style.cssText = "position:fixed;top:100px;left:100px;z-index:99999;background:#fff;display:flex;flex-direction:column;gap:12px;padding:12px";
       for (const [id, href, target] of [
         ["blank", "https://example.com/blank", "_blank"],
         ["ctrl", "https://example.com/ctrl", ""],
         ["shift", "https://example.com/shift", ""],
         ["plain", "https://example.com/plain", ""],
         ["anchor", "#section", ""],
         ["alt", "https://example.com/alt", "_blank"],
         ["file", "file:///etc/passwd", "_blank"],
       ]) {
         const a = document.createElement("a");
         a.id = id;
         a.href = href;
         if (target) a.target = target;
         a.textContent = id;
         a.style.cssText = "font-size:20px;color:#000";
         box.appendChild(a);
       }
       document.body.appendChild(box);`,
    );
    const click = async (id: string, keys?: string) => {
      const p = await app.screenPoint(`#${id}`);
      clickAt(app.display, p.x, p.y, { keys });
    };
    await click("blank");
    await click("ctrl", "ctrl");
    await click("shift", "shift");
    await waitUntil(() => opened().length === 3);
    expect(opened().sort()).toEqual(
      ["https://example.com/blank", "https://example.com/ctrl", "https://example.com/shift"].sort(),
    );

    // Left to the page: a plain click (the shell keeps the view where it is),
    // a same-page anchor, Alt held (the window manager keeps real Alt
    // clicks, so this one is the page's own event), and a file link.
    await click("plain");
    await click("anchor");
    await app.session.execute(
      `document.getElementById("alt").dispatchEvent(
         new MouseEvent("click", { bubbles: true, cancelable: true, button: 0, altKey: true }));`,
    );
    await click("file", "ctrl");
    await click("file");
    await pause(1_000);
    expect(opened()).toHaveLength(3);
    expect((await app.session.url()).replace(/#.*$/, "")).toBe(start.replace(/#.*$/, ""));
    expect(await app.session.execute("return document.getElementById('root').childElementCount > 0")).toBe(true);
  });
});
