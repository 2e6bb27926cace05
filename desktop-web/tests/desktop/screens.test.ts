// The main screens in both engines: the real window (WebKit) and the built
// page in Chromium, each answering from the same scenario. Text rasterises
// differently in the two, so no pixel baseline: the landmarks (title bar,
// the grid's columns, the dialog box) lie within 2 px of each other, a
// sample of plain background is the theme's base colour in the pixels, and
// the CJK face is there. Both screenshots are kept in
// build/desktop-screenshots/{webkit,chromium}/.

import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { SCREENSHOT_DIR } from "./app";
import { decodePng } from "./png";
import {
  LANDMARKS,
  SCREENS,
  chromiumEngine,
  rgbOf,
  webkitEngine,
  type Box,
  type Engine,
  type Landmarks,
} from "./screens";
import { desktopSuite } from "./suite";
import { DIST_DIR, FIXTURES_DIR, FakeShell, browserSuite } from "../page/harness";

const suite = desktopSuite();
const chromiumPages = browserSuite(DIST_DIR);

/** The landmarks of the screen in one engine, with its screenshot saved and decoded. */
async function look(engine: Engine, reach: string, name: string) {
  await engine.run(reach);
  const landmarks = await engine.run<Landmarks>(LANDMARKS);
  const png = await engine.screenshot();
  const dir = join(SCREENSHOT_DIR, engine.name);
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, `${name}.png`), png);
  return { landmarks, picture: decodePng(png) };
}

function expectNear(webkit: Box | null, chromium: Box | null, what: string) {
  expect(webkit === null, `${what} in WebKit`).toBe(chromium === null);
  if (webkit === null || chromium === null) return;
  for (const key of ["x", "y", "width", "height"] as const) {
    expect(
      Math.abs(webkit[key] - chromium[key]),
      `${what}: ${key} ${webkit[key]} / ${chromium[key]}`,
    ).toBeLessThanOrEqual(2);
  }
}

describe("main screens in WebKit and Chromium", () => {
  it.each(SCREENS)("$name: the same landmarks, the theme's background, the CJK face", async (screen) => {
    const scenario = join(FIXTURES_DIR, screen.scenario);
    const app = await suite.launch({ bridge: { include: [scenario] } });
    const opened = await chromiumPages.open({ shell: new FakeShell().scenario(scenario) });
    const seen = [];
    for (const engine of [webkitEngine(app), chromiumEngine(opened.page)]) {
      const { landmarks, picture } = await look(engine, screen.reach, screen.name);
      const { viewport, titleBar, columns, dialog, sample, baseColours, cjkFont } = landmarks;
      const where = `${engine.name}, ${screen.name}`;
      expect(viewport, where).toEqual({ width: 1280, height: 800 });
      // The page's own title bar, on top of every screen.
      expect(titleBar, `${where}: the title bar`).not.toBeNull();
      expect(titleBar!.height, `${where}: the title bar's height`).toBe(40);
      if (screen.grid) {
        expect(
          columns.map((c) => Math.round(c.width)),
          `${where}: the columns`,
        ).toEqual([72, 272, 1280 - 72 - 272 - 240, 240]);
      } else {
        expect(columns, where).toEqual([]);
      }
      expect(dialog !== null, `${where}: a dialog`).toBe(screen.dialog);
      expect(baseColours, `${where}: the sample ${sample.colour}`).toContain(sample.colour);
      expect(picture.rgb(sample.x, sample.y), `${where}: the pixel at ${sample.x},${sample.y}`).toEqual(
        rgbOf(sample.colour),
      );
      expect(cjkFont, where).toEqual({ check: true, measuresApart: true });
      seen.push(landmarks);
    }
    const [webkit, chromium] = seen;
    expectNear(webkit.titleBar, chromium.titleBar, "the title bar");
    webkit.columns.forEach((column, i) => expectNear(column, chromium.columns[i], `column ${i + 1}`));
    expectNear(webkit.dialog, chromium.dialog, "the dialog");
  });
});
