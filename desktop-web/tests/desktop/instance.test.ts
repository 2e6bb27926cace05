// One instance per user: a second start hands its arguments to the running
// one and ends with status 0; a single holvane: link reaches the page and
// the window comes forward; anything else only brings the window forward.

import { chownSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { alive, makeDirs, removeDirs, runProgram, type DesktopApp } from "./app";
import { desktopSuite } from "./suite";
import { pause, waitUntil } from "../wait";

const suite = desktopSuite();

const INVITE = "holvane://invite?lobby_id=lobby-1&code=Zq8-x";

function minimize(app: DesktopApp) {
  app.display.x("xdotool", ["windowminimize", app.window]);
}

async function waitForFront(app: DesktopApp) {
  await waitUntil(() => {
    try {
      return app.activeWindow() === app.window && !app.property("_NET_WM_STATE").includes("HIDDEN");
    } catch {
      return false;
    }
  }, 10_000);
}

async function waitMinimized(app: DesktopApp) {
  await waitUntil(() => app.property("_NET_WM_STATE").includes("_NET_WM_STATE_HIDDEN"), 10_000);
}

function programWindows(app: DesktopApp): string[] {
  try {
    return app.display.x("xdotool", ["search", "--onlyvisible", "--class", "holvane-desktop"]).split("\n");
  } catch {
    return [];
  }
}

describe("second start", () => {
  it("hands a holvane: link to the running page and brings the window forward", async () => {
    const app = await suite.launch();
    await app.recordNotifications();
    minimize(app);
    await waitMinimized(app);

    const second = app.secondStart([INVITE]);
    expect(second.code).toBe(0);
    expect(second.stderr).toBe("");
    await waitUntil(async () => (await app.notifications()).length > 0, 10_000);
    expect(await app.notifications()).toEqual([{ event: "deep_link.opened", payload: [INVITE] }]);
    await waitForFront(app);
    expect(await app.invoke("deep_link.current")).toEqual({ result: [INVITE] });
    expect(programWindows(app)).toEqual([app.window]);
    expect(alive(app.pid)).toBe(true);
  });

  it("only brings the window forward without exactly one holvane: link", async () => {
    const app = await suite.launch();
    await app.recordNotifications();
    for (const args of [[], [INVITE, INVITE], ["https://example.com/invite"], ["holvane-app://localhost/index.html"]]) {
      minimize(app);
      await waitMinimized(app);
      const second = app.secondStart(args);
      expect(second.code, args.join(" ")).toBe(0);
      await waitForFront(app);
    }
    await pause(300);
    expect(await app.notifications()).toEqual([]);
    expect(await app.invoke("deep_link.current")).toEqual({ result: [] });
  });

  it("gives the page its own start's link", async () => {
    const app = await suite.launch({ args: [INVITE] });
    expect(await app.invoke("deep_link.current")).toEqual({ result: [INVITE] });
  });

  it("finds no instance after the first was killed, and becomes the first", async () => {
    const dirs = makeDirs(suite.display);
    suite.defer(() => removeDirs(dirs));
    const first = await suite.launch({ dirs });
    first.kill();
    await waitUntil(() => !alive(first.pid), 10_000);
    // The killed instance left its socket behind.
    const next = await suite.launch({ dirs });
    expect(next.pid).not.toBe(first.pid);
    await next.recordNotifications();
    expect(next.secondStart([INVITE]).code).toBe(0);
    await waitUntil(async () => (await next.notifications()).length > 0, 10_000);
  });
});

describe("the instance folder", () => {
  // Needs root, to make a folder of another user.
  it.skipIf(process.getuid?.() !== 0)("is refused when another user owns it", async () => {
    const dirs = makeDirs(suite.display);
    suite.defer(() => removeDirs(dirs));
    const folder = join(dirs.runtime, "holvane-desktop");
    mkdirSync(folder, { mode: 0o700 });
    chownSync(folder, 65534, 65534);
    const run = runProgram([INVITE], dirs.env);
    expect(run.code).toBe(101);
    expect(run.stderr).toContain(`single instance: folder ${folder} belongs to uid 65534`);
  });
});
