// The built page in Chromium under the page's content security policy.

import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { DIST_DIR, FakeShell, saveScreenshot, browserSuite } from "./harness";
import { signedInShell, waitForMain } from "./scenes";

const chromium = browserSuite(DIST_DIR);

/** A shell whose sign-in check never answers: the page stays on its splash. */
const splash = () => new FakeShell().bridge("auth.status", () => new Promise(() => {}));

async function scrollState(page: Page) {
  return page.evaluate(() => {
    const root = document.scrollingElement!;
    return {
      horizontal: root.scrollWidth > root.clientWidth,
      vertical: root.scrollHeight > root.clientHeight,
      overflow: getComputedStyle(document.body).overflow,
    };
  });
}

describe("built page", () => {
  it("starts under the strict policy with no violation and no error", async () => {
    const opened = await chromium.open({ shell: splash() });
    await opened.page.getByText("正在启动 Holvane").waitFor();
    expect(await opened.violations()).toEqual([]);
    expect(opened.errors).toEqual([]);
  });

  it.each([
    { width: 920, height: 620 },
    { width: 1280, height: 800 },
  ])("shows no page scroll bar at $width x $height", async (viewport) => {
    const { page } = await chromium.open({ viewport, shell: signedInShell() });
    await waitForMain(page);
    expect(await scrollState(page)).toEqual({ horizontal: false, vertical: false, overflow: "hidden" });
  });

  it.each(["dark", "light"] as const)("draws the dark theme under a %s system preference", async (colorScheme) => {
    const { page } = await chromium.open({ colorScheme, shell: splash() });
    const look = await page.evaluate(() => {
      const html = getComputedStyle(document.documentElement);
      const splash = document.getElementById("root")!.firstElementChild!;
      return {
        scheme: html.colorScheme,
        base100: html.getPropertyValue("--color-base-100").trim(),
        background: getComputedStyle(splash).backgroundColor,
        text: getComputedStyle(document.body).color,
      };
    });
    expect(look).toEqual({
      scheme: "dark",
      base100: "#0e121a",
      background: "rgb(4, 6, 11)",
      text: "rgb(224, 229, 237)",
    });
  });

  it("renders Chinese text with a CJK font", async () => {
    const { page, context } = await chromium.open({ viewport: { width: 920, height: 620 }, shell: splash() });
    const label = page.getByText("正在启动 Holvane");
    await label.waitFor();
    // Which system fonts drew the label's glyphs: the Chinese ones must come
    // from a CJK face, not from a fallback box.
    const cdp = await context.newCDPSession(page);
    await cdp.send("DOM.enable");
    await cdp.send("CSS.enable");
    const { root } = await cdp.send("DOM.getDocument", { depth: -1 });
    const { nodeIds } = await cdp.send("DOM.querySelectorAll", { nodeId: root.nodeId, selector: "span" });
    let families: string[] = [];
    for (const nodeId of nodeIds) {
      const { fonts } = await cdp.send("CSS.getPlatformFontsForNode", { nodeId });
      if (fonts.length > 0) families = families.concat(fonts.map((f) => `${f.familyName}:${f.glyphCount}`));
    }
    expect(families.some((f) => /CJK/.test(f) && Number(f.split(":").pop()) >= 4)).toBe(true);
    await saveScreenshot(page, "splash");
  });
});
