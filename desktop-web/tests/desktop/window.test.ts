// The window "main" as the window manager and the user see it: its size and
// limits, no system decorations, resize edges of its own, and the page's
// dark splash drawn in it.

import { spawnSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import {
  alive,
  groupMembers,
  killIfRunning,
  makeDirs,
  placeWithBridge,
  removeDirs,
  SCREENSHOT_DIR,
  X11_PROBE,
  type DesktopApp,
} from "./app";
import { drag } from "./display";
import { decodePng, luma } from "./png";
import { spawnGuarded } from "./reaper";
import { desktopSuite } from "./suite";
import { pause, waitUntil } from "../wait";

const suite = desktopSuite();

async function waitForSize(app: DesktopApp, width: number, height: number) {
  await waitUntil(() => {
    const g = app.geometry();
    return g.width === width && g.height === height;
  }, 10_000).catch(() => {});
  return app.geometry();
}

describe("window main", () => {
  it("opens at 1280 x 800 without decorations, focused, titled and with its icon", async () => {
    const app = await suite.launch();
    expect(app.geometry()).toMatchObject({ width: 1280, height: 800 });
    expect((await app.session.windowRect()).width).toBe(1280);
    // Motif hints: flags 0x2 (decorations given), decorations 0.
    expect(app.property("_MOTIF_WM_HINTS")).toMatch(/= 0x2, 0x0,/);
    expect(app.property("_NET_WM_NAME")).toContain('"Holvane"');
    expect(app.property("WM_CLASS")).toContain('"holvane-desktop"');
    expect(app.property("WM_NORMAL_HINTS")).toContain("minimum size: 920 by 620");
    // The icon, which xprop draws as text: 32 x 32, with its letter.
    const icon = app.property("_NET_WM_ICON");
    expect(icon).toContain("Icon (32 x 32):");
    expect(icon).toContain("▓▓▓▓▓▓▓▓▓▓▓▓▓▓");
    expect(app.activeWindow()).toBe(app.window);
    expect(await app.session.title()).toBe("Holvane");
  });

  it("holds its minimum size and resizes from its own edges", async () => {
    const app = await suite.launch();
    app.display.x("xdotool", ["windowsize", app.window, "600", "400"]);
    expect(await waitForSize(app, 920, 620)).toMatchObject({ width: 920, height: 620 });

    app.display.x("xdotool", ["windowsize", app.window, "1000", "700"]);
    let g = await waitForSize(app, 1000, 700);
    expect(g).toMatchObject({ width: 1000, height: 700 });

    // The right edge, halfway down: wider only.
    drag(app.display, g.x + g.width - 2, g.y + g.height / 2, 150, 0);
    await waitUntil(() => app.geometry().width > 1100, 10_000);
    expect(app.geometry()).toMatchObject({ width: 1150, height: 700 });

    // The bottom-right corner: both ways.
    g = app.geometry();
    drag(app.display, g.x + g.width - 2, g.y + g.height - 2, 60, 40);
    await waitUntil(() => app.geometry().height > 720, 10_000);
    expect(app.geometry()).toMatchObject({ width: 1210, height: 740 });

    // Dragging inward stops at the minimum.
    g = app.geometry();
    drag(app.display, g.x + 2, g.y + g.height / 2, 600, 0);
    await waitUntil(() => app.geometry().width < 1210, 10_000);
    expect(app.geometry().width).toBe(920);

    // The page itself is not a resize edge: a drag inside does nothing.
    g = app.geometry();
    drag(app.display, g.x + g.width / 2, g.y + g.height / 2, 100, 100);
    await pause(500);
    expect(app.geometry()).toMatchObject({ width: g.width, height: g.height });
  });

  it("shows the page's dark splash with its Chinese text", async () => {
    // The sign-in state never arrives, so the splash stays.
    const app = await suite.launch({ bridge: { methods: { "auth.status": { no_answer: true } } } });
    await waitUntil(() => app.bridgeLines().length > 0);
    expect(await app.session.execute("return document.body.innerText")).toContain("正在启动 Holvane");
    // Where the four Chinese characters are drawn.
    const label = await app.session.execute<{ x: number; y: number; width: number; height: number }>(
      `const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
       let node;
       while ((node = walker.nextNode()) && !node.data.includes("正在启动"));
       const range = document.createRange();
       const at = node.data.indexOf("正在启动");
       range.setStart(node, at);
       range.setEnd(node, at + 4);
       const r = range.getBoundingClientRect();
       return { x: r.x, y: r.y, width: r.width, height: r.height };`,
    );
    expect(label.width).toBeGreaterThan(4 * 8);
    const png = await app.session.screenshot();
    mkdirSync(SCREENSHOT_DIR, { recursive: true });
    writeFileSync(join(SCREENSHOT_DIR, "splash.png"), png);
    const picture = decodePng(png);
    expect([picture.width, picture.height]).toEqual([1280, 800]);
    // The theme's dark base everywhere but the splash itself...
    for (const [x, y] of [
      [5, 5],
      [1275, 5],
      [5, 795],
      [1275, 795],
      [300, 400],
      [1000, 200],
    ]) {
      expect(luma(picture.rgb(x, y))).toBeLessThan(20);
    }
    // ...and light strokes of the glyphs where the characters are.
    let light = 0;
    for (let y = Math.floor(label.y); y < label.y + label.height; y++) {
      for (let x = Math.floor(label.x); x < label.x + label.width; x++) {
        if (luma(picture.rgb(x, y)) > 100) light++;
      }
    }
    expect(light).toBeGreaterThan(50);
  });

  it("is painted in the page's dark background from its first frame, before the page draws", async () => {
    // The program without the driver, its web process stopped as soon as it
    // runs: the window then shows only what the program paints itself, as
    // a busy machine shows it while the page's process starts.
    const dirs = makeDirs(suite.display);
    const program = spawnGuarded(placeWithBridge(dirs), [], { env: dirs.env, stdio: "ignore" });
    suite.defer(async () => {
      const group = program.pid!;
      await waitUntil(() => {
        const left = groupMembers(group);
        for (const p of left) killIfRunning(p.pid);
        return left.length === 0;
      }, 30_000);
      removeDirs(dirs);
    });
    const webProcess = () =>
      groupMembers(program.pid!).find((p) => {
        try {
          return readFileSync(`/proc/${p.pid}/comm`, "utf8").startsWith("WebKitWebProces");
        } catch {
          return false;
        }
      });
    await waitUntil(() => {
      const web = webProcess();
      if (web) process.kill(web.pid, "SIGSTOP");
      return web !== undefined;
    }, 60_000);
    let window = "";
    await waitUntil(() => {
      try {
        window = suite.display.x("xdotool", ["search", "--onlyvisible", "--pid", String(program.pid)]).split("\n")[0];
      } catch {
        window = "";
      }
      return window !== "";
    }, 60_000);
    const text = suite.display.x("xdotool", ["getwindowgeometry", "--shell", window]);
    const at = (key: string) => Number(new RegExp(`^${key}=(\\d+)$`, "m").exec(text)?.[1]);
    const [left, top, width, height] = [at("X"), at("Y"), at("WIDTH"), at("HEIGHT")];
    const points = [
      [0.02, 0.02],
      [0.98, 0.02],
      [0.5, 0.5],
      [0.02, 0.98],
      [0.98, 0.98],
    ].map(([fx, fy]) => [Math.round(left + fx * width), Math.round(top + fy * height)]);
    // Until the program has drawn the window, the server shows nothing
    // there (black); then what it drew.
    const shot = join(dirs.root, "first-frame.png");
    let seen: Array<[number, number, number]> = [];
    await waitUntil(() => {
      const run = spawnSync(X11_PROBE, ["shot", shot], { env: dirs.env, encoding: "utf8" });
      if (run.status !== 0) throw new Error(`shot: ${run.stderr}`);
      const picture = decodePng(readFileSync(shot));
      seen = points.map(([x, y]) => picture.rgb(x, y));
      return seen.every((rgb) => rgb.some((c) => c > 0));
    }, 30_000).catch(() => {});
    expect(alive(webProcess()!.pid), "the page's process is held").toBe(true);
    mkdirSync(SCREENSHOT_DIR, { recursive: true });
    copyFileSync(shot, join(SCREENSHOT_DIR, "first-frame.png"));
    // The page's background, #04060b, everywhere.
    expect(seen.map((rgb) => rgb.join(","))).toEqual(points.map(() => "4,6,11"));
  });

  it("keeps the page's local storage across restarts, in the user's data folder", async () => {
    const dirs = makeDirs(suite.display);
    suite.defer(() => removeDirs(dirs));
    const first = await suite.launch({ dirs });
    await first.session.execute(`localStorage.setItem("holvane.voice_prefs", '{"mode":"push_to_talk"}')`);
    // The web view writes it (as UTF-16) into the user's data folder a moment later.
    const folder = join(dirs.env.XDG_DATA_HOME, "holvane-desktop", "localstorage");
    const written = Buffer.from("push_to_talk", "utf16le");
    // Its journal comes and goes while it writes: a file gone between the
    // listing and the read holds nothing.
    const holdsWritten = (name: string) => {
      try {
        return readFileSync(join(folder, name)).includes(written);
      } catch (error) {
        if ((error as NodeJS.ErrnoException).code === "ENOENT") return false;
        throw error;
      }
    };
    await waitUntil(() => existsSync(folder) && readdirSync(folder).some(holdsWritten), 30_000);
    await first.close();
    const again = await suite.launch({ dirs });
    expect(await again.session.execute(`return localStorage.getItem("holvane.voice_prefs")`)).toBe(
      '{"mode":"push_to_talk"}',
    );
  });
});
