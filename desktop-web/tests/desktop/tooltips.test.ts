// Every tooltip of the lobby rail and the sidebar in the real window, at its
// first size and at its smallest: the real pointer over each one's button
// shows its bubble, and the bubble is drawn whole, inside the window and
// with its own colour at the middle of each of its four edges in the
// screenshot (a bubble cut by a column's edge, or under another region,
// shows that region's colour there instead).

import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { SCREENSHOT_DIR, type DesktopApp } from "./app";
import { decodePng } from "./png";
import { rgbOf, webkitEngine } from "./screens";
import { desktopSuite } from "./suite";
import { waitUntil } from "../wait";
import { FIXTURES_DIR } from "../page/harness";

const suite = desktopSuite();

/** An owner in voice with others in the room, one of them speaking: every kind of tooltip the two columns have. */
const SCENARIO = join(FIXTURES_DIR, "daemon/two-participants.json");

/** Labels that must be among those seen (the lobby's own name besides). */
const EXPECTED = ["创建大厅", "加入大厅", "新建文字房间", "新建语音房间", "房间操作", "正在说话", "设置"];

/** How far a pixel of the bubble may be from its colour (anti-aliasing at the rounded corners is kept away from). */
const TOLERANCE = 6;

interface Bubble {
  label: string;
  left: number;
  top: number;
  right: number;
  bottom: number;
  colour: string;
}

/** Marks each tooltip of the two columns with data-probe and gives their labels, in order. */
const MARK = `
  const anchors = [...document.querySelectorAll('nav[aria-label="大厅"] [data-tip], aside[aria-label="房间"] [data-tip]')];
  anchors.forEach((a, i) => (a.dataset.probe = String(i)));
  return anchors.map((a) => a.dataset.tip);`;

/**
 * The bubble shown now at the probe's element (arguments[0]), once it has
 * faded in fully; null while there is none. Its layer stands at its
 * element's box: two buttons with one label (each room's "房间操作") are
 * told apart by it, so that the previous one's bubble, going, is not taken.
 */
const SHOWN = `
  const at = document.querySelector(arguments[0])?.getBoundingClientRect();
  const layer = [...document.querySelectorAll("body > .tooltip-open")].find((l) => {
    const r = l.getBoundingClientRect();
    return !!at && [r.left - at.left, r.top - at.top, r.width - at.width, r.height - at.height].every((d) => Math.abs(d) < 1);
  });
  const content = layer?.querySelector(":scope > .tooltip-content");
  if (!content || getComputedStyle(content).opacity !== "1") return null;
  const r = content.getBoundingClientRect();
  return { label: content.textContent, left: r.left, top: r.top, right: r.right, bottom: r.bottom,
           colour: getComputedStyle(content).backgroundColor };`;

/** Whether the probe's element still has a box (some hide while the pointer is over their row). */
const HAS_BOX = `const r = document.querySelector(arguments[0])?.getBoundingClientRect(); return !!r && r.width > 0 && r.height > 0;`;

async function hover(app: DesktopApp, css: string) {
  const at = await app.screenPoint(css);
  app.display.x("xdotool", ["mousemove", String(Math.round(at.x)), String(Math.round(at.y))]);
}

describe("tooltips of the rail and the sidebar", () => {
  it.each([
    [1280, 800],
    [920, 620],
  ])("are drawn whole at %dx%d", async (width, height) => {
    const app = await suite.launch({ bridge: { include: [SCENARIO] } });
    const engine = webkitEngine(app);
    await engine.run(`
      await waitFor(() => document.querySelector("main header h2"), "the main screen");
      await waitFor(() => document.querySelector("[data-occupant]"), "the voice room's occupants");
      // The occupants come with the members, the speaking mark with the
      // daemon's snapshot, which may answer later.
      await waitFor(() => document.querySelector('[data-occupant] [aria-label="正在说话"]'), "the speaking mark");`);
    if (width !== 1280) app.display.x("xdotool", ["windowsize", app.window, String(width), String(height)]);
    await waitUntil(
      async () =>
        (await app.session.execute<number[]>("return [innerWidth, innerHeight];")).join() === `${width},${height}`,
      10_000,
    );

    const labels = await app.session.execute<string[]>(MARK);
    const seen: string[] = [];
    for (let i = 0; i < labels.length; i++) {
      const probe = `[data-probe="${i}"]`;
      const where = `"${labels[i]}" (${i}) at ${width}x${height}`;
      await hover(app, probe);
      if (!(await app.session.execute<boolean>(HAS_BOX, [probe]))) continue;
      let bubble: Bubble | null = null;
      let boxless = false;
      await waitUntil(async () => {
        bubble = await app.session.execute<Bubble | null>(SHOWN, [probe]);
        boxless = bubble === null && !(await app.session.execute<boolean>(HAS_BOX, [probe]));
        return boxless || bubble?.label === labels[i];
      }, 10_000).catch(() => {
        throw new Error(`no bubble for ${where}; shown: ${JSON.stringify(bubble)}`);
      });
      // Hidden once the pointer's row took the hover: it shows nothing.
      if (boxless) continue;
      const b = bubble as unknown as Bubble;
      expect(b.left, where).toBeGreaterThanOrEqual(0);
      expect(b.top, where).toBeGreaterThanOrEqual(0);
      expect(b.right, where).toBeLessThanOrEqual(width);
      expect(b.bottom, where).toBeLessThanOrEqual(height);

      const png = await engine.screenshot();
      const picture = decodePng(png);
      const [midX, midY] = [Math.round((b.left + b.right) / 2), Math.round((b.top + b.bottom) / 2)];
      const edges: Array<[string, number, number]> = [
        ["left", Math.ceil(b.left) + 2, midY],
        ["right", Math.floor(b.right) - 3, midY],
        ["top", midX, Math.ceil(b.top) + 1],
        ["bottom", midX, Math.floor(b.bottom) - 2],
      ];
      const want = rgbOf(b.colour);
      const off = edges.filter(([, x, y]) => picture.rgb(x, y).some((c, k) => Math.abs(c - want[k]) > TOLERANCE));
      if (off.length > 0) {
        const dir = join(SCREENSHOT_DIR, "tooltips");
        mkdirSync(dir, { recursive: true });
        writeFileSync(join(dir, `${width}x${height}-${i}.png`), png);
      }
      expect(
        off.map(([edge, x, y]) => `${edge} ${x},${y}: ${picture.rgb(x, y).join(",")}`),
        `${where}: the bubble's edges in ${b.colour}`,
      ).toEqual([]);
      seen.push(labels[i]);
    }
    expect(seen).toEqual(expect.arrayContaining(EXPECTED));
  });
});
