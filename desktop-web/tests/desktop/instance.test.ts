// One instance per user: a second start hands its arguments to the running
// one and ends with status 0; a single holvane: link reaches the page and
// the window comes forward; anything else only brings the window forward.

import { spawnSync } from "node:child_process";
import { chmodSync, chownSync, mkdirSync, readdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { alive, makeDirs, removeDirs, runProgram, runReport, type DesktopApp } from "./app";
import { desktopSuite } from "./suite";
import { pause, waitUntil } from "../wait";

const suite = desktopSuite();

const INVITE = "holvane://invite?lobby_id=lobby-1&code=Zq8-x";
// One the page takes as an invite.
const PAGE_INVITE = `holvane://invite?lobby_id=${"ab".repeat(16)}&code=${"0f".repeat(8)}`;

/** The texts of the toasts the page shows. */
const TOASTS = `return [...document.querySelectorAll(".toast .alert")].map((a) => a.textContent.trim());`;

/** An async script that ends once a toast with this text shows. */
const waitForToast = (text: string) => `
  const done = arguments[0];
  const seen = () => [...document.querySelectorAll(".toast .alert")].some((a) => a.textContent.includes(${JSON.stringify(text)}));
  const look = () => (seen() ? done() : setTimeout(look, 50));
  look();`;

/** Loads the page again and waits for its sign-in screen. */
async function reload(app: DesktopApp) {
  await app.session.execute("window.__before = true; window.location.reload();");
  await waitUntil(async () => {
    try {
      return await app.session.execute<boolean>(
        `return !window.__before && [...document.querySelectorAll("button")].some((b) => b.textContent.includes("发送 Magic Link"));`,
      );
    } catch {
      return false;
    }
  }, 30_000);
}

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
    // Handed: the page does not get it again by asking.
    expect(await app.invoke("deep_link.current")).toEqual({ result: [] });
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

  it("gives the page its own start's link once: a reloaded page gets none, and the next link reaches it", async () => {
    const app = await suite.launch({ args: [PAGE_INVITE] });
    // The page asked at its start and holds the invite until sign-in.
    await app.session.executeAsync(waitForToast("登录后将询问是否加入邀请的大厅"));
    expect(await app.invoke("deep_link.current")).toEqual({ result: [] });

    await reload(app);
    await pause(500);
    expect(await app.session.execute(TOASTS)).toEqual([]);
    expect(await app.invoke("deep_link.current")).toEqual({ result: [] });

    expect(app.secondStart([INVITE]).code).toBe(0);
    await app.session.executeAsync(waitForToast("链接无效"));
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

  // Needs root, to be the other user who makes the folder first.
  it.skipIf(process.getuid?.() !== 0)(
    "without XDG_RUNTIME_DIR, one another user made first in the shared temporary folder leaves a folder of the user's own",
    async () => {
      const dirs = makeDirs(suite.display);
      suite.defer(() => removeDirs(dirs));
      delete dirs.env.XDG_RUNTIME_DIR;
      const shared = join(dirs.root, "tmp");
      mkdirSync(shared);
      chmodSync(shared, 0o1777);
      chmodSync(dirs.root, 0o711);
      dirs.env.TMPDIR = shared;
      const theirs = join(shared, `holvane-desktop-${process.getuid?.()}`);
      const made = spawnSync("mkdir", ["-m", "700", theirs], { uid: 65534, gid: 65534, encoding: "utf8" });
      expect(made.status, runReport(made)).toBe(0);
      expect(statSync(theirs).uid).toBe(65534);

      const app = await suite.launch({ dirs });
      await app.recordNotifications();
      const second = app.secondStart([INVITE]);
      expect(second.code, second.stderr).toBe(0);
      await waitUntil(async () => (await app.notifications()).length > 0, 10_000);
      expect(await app.notifications()).toEqual([{ event: "deep_link.opened", payload: [INVITE] }]);
      expect(statSync(join(dirs.home, "cache", "holvane-desktop-instance", "instance.sock")).isSocket()).toBe(true);
      expect(readdirSync(theirs)).toEqual([]);
    },
  );
});
