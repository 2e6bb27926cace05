// The window controls under openbox, from a title-bar fixture that the test
// puts into the page (buttons and a drag region calling the shell as the
// page's title bar does), clicked with the real pointer; and the close
// request, which the page decides.

import { spawnSync } from "node:child_process";
import { describe, expect, it } from "vitest";
import { alive, X11_PROBE, type DesktopApp } from "./app";
import { clickAt, drag } from "./display";
import { desktopSuite } from "./suite";
import { pause, waitUntil } from "../wait";

const suite = desktopSuite();

/** A title bar on top of the page: minimize, maximize, close, and a drag region as dragRegion.ts has it. */
async function addTitleBar(app: DesktopApp): Promise<void> {
  await app.session.execute(
    `const post = (command) => window.webkit.messageHandlers.holvane.postMessage(
       { command, args: {}, token: window.__HOLVANE_SHELL_TOKEN__ });
     const bar = document.createElement("div");
     bar.id = "bar";
     bar.style.cssText = "position:fixed;top:0;left:0;right:0;height:40px;z-index:99999;background:#345;display:flex;justify-content:flex-end";
     bar.addEventListener("mousedown", (e) => {
       if (e.button !== 0 || e.target.closest("button")) return;
       e.preventDefault();
       post(e.detail === 2 ? "window.toggle_maximize" : "window.start_dragging");
     });
     for (const [id, command] of [["min", "window.minimize"], ["max", "window.toggle_maximize"], ["close", "window.close"]]) {
       const button = document.createElement("button");
       button.id = id;
       button.textContent = id;
       button.style.cssText = "width:60px;height:40px";
       button.addEventListener("click", () => post(command));
       bar.appendChild(button);
     }
     document.body.appendChild(bar);`,
  );
}

/** The page's close handling stood in for: each request is counted and the window kept. */
async function handleCloseRequests(app: DesktopApp): Promise<void> {
  // Before the page's own listener, which would let the window go at once.
  await app.session.execute(
    `window.__closeRequests = 0;
     window.addEventListener("holvane:shell", (e) => {
       if (e.detail?.event !== "window.close_requested") return;
       e.stopImmediatePropagation();
       window.__closeRequests++;
     }, true);`,
  );
}

/**
 * The page's destroy of its window, as its close handling sends it once it
 * has decided. The driver's answer may be lost with the window; the caller
 * checks that the program went.
 */
async function destroyFromPage(app: DesktopApp): Promise<void> {
  await app.session
    .execute(
      `window.webkit.messageHandlers.holvane.postMessage(
         { command: "window.destroy", args: {}, token: window.__HOLVANE_SHELL_TOKEN__ });`,
    )
    .catch(() => {});
}

const state = (app: DesktopApp) => app.property("_NET_WM_STATE");

/** Asks the window to close as the window manager does. */
function systemClose(app: DesktopApp): void {
  const run = spawnSync(X11_PROBE, ["close", app.window], { env: app.dirs.env, encoding: "utf8" });
  expect(run.status, run.stderr).toBe(0);
}

function webProcessOf(app: DesktopApp): number {
  const run = spawnSync("ps", ["-e", "-o", "pid=,ppid=,comm="], { encoding: "utf8" });
  const rows = run.stdout
    .split("\n")
    .map((line) => line.trim().split(/\s+/))
    .filter((row) => row.length >= 3)
    .map(([pid, ppid, comm]) => ({ pid: Number(pid), ppid: Number(ppid), comm }));
  const below = new Set([app.pid]);
  for (let grew = true; grew;) {
    grew = false;
    for (const row of rows) {
      if (below.has(row.ppid) && !below.has(row.pid)) {
        below.add(row.pid);
        grew = true;
      }
    }
  }
  const web = rows.find((row) => below.has(row.pid) && row.comm.startsWith("WebKitWebProces"));
  if (!web) throw new Error("no web process below the program");
  return web.pid;
}

describe("window controls", () => {
  it("minimizes and toggles maximize from the title bar's buttons", async () => {
    const app = await suite.launch();
    await addTitleBar(app);
    const click = async (id: string) => {
      const p = await app.screenPoint(`#${id}`);
      clickAt(app.display, p.x, p.y);
    };

    await click("max");
    await waitUntil(() => /MAXIMIZED_VERT/.test(state(app)) && /MAXIMIZED_HORZ/.test(state(app)));
    expect(app.geometry()).toMatchObject({ x: 0, y: 0, width: 1920 });
    await click("max");
    await waitUntil(() => !/MAXIMIZED/.test(state(app)));
    expect(app.geometry()).toMatchObject({ width: 1280, height: 800 });

    await click("min");
    await waitUntil(() => /_NET_WM_STATE_HIDDEN/.test(state(app)));
    app.display.x("xdotool", ["windowactivate", "--sync", app.window]);
    await waitUntil(() => !/_NET_WM_STATE_HIDDEN/.test(state(app)));
  });

  it("moves with the pointer from the drag region, and a double click there toggles maximize", async () => {
    const app = await suite.launch();
    await addTitleBar(app);
    const before = app.geometry();
    drag(app.display, before.x + 200, before.y + 20, 150, 90);
    await waitUntil(() => app.geometry().x !== before.x);
    expect(app.geometry()).toMatchObject({ x: before.x + 150, y: before.y + 90, width: 1280, height: 800 });

    // Without a held button there is nothing to follow.
    expect(await app.invoke("window.start_dragging")).toEqual({
      error: "window.start_dragging: no pointer button is held",
    });

    const g = app.geometry();
    clickAt(app.display, g.x + 300, g.y + 20, { count: 2 });
    await waitUntil(() => /MAXIMIZED_VERT/.test(state(app)));
  });

  it("asks the page on the close button and on the system's close; the page decides", async () => {
    const app = await suite.launch();
    await addTitleBar(app);
    await handleCloseRequests(app);
    const p = await app.screenPoint("#close");
    clickAt(app.display, p.x, p.y);
    await waitUntil(async () => (await app.session.execute<number>("return window.__closeRequests")) === 1);
    systemClose(app);
    await waitUntil(async () => (await app.session.execute<number>("return window.__closeRequests")) === 2);
    // Neither closed anything: the page kept the window.
    await pause(500);
    expect(alive(app.pid)).toBe(true);
    expect(/Map State: IsViewable/.test(app.display.x("xwininfo", ["-id", app.window]))).toBe(true);
  });

  it("closes when a page handler destroys it later", async () => {
    const app = await suite.launch();
    await handleCloseRequests(app);
    systemClose(app);
    // The window stays while the page's handler has the request and has
    // not decided, however long after the request that is.
    await waitUntil(async () => (await app.session.execute<number>("return window.__closeRequests")) === 1);
    await pause(700);
    expect(alive(app.pid)).toBe(true);
    await destroyFromPage(app);
    await waitUntil(() => !alive(app.pid), 15_000);
  });

  it("lets the window go when no handler keeps it (the page's own close handling)", async () => {
    const app = await suite.launch();
    await addTitleBar(app);
    const p = await app.screenPoint("#close");
    clickAt(app.display, p.x, p.y);
    await waitUntil(() => !alive(app.pid), 15_000);
  });

  it("closes at once on the system's close once the page's process has ended", async () => {
    const app = await suite.launch();
    await handleCloseRequests(app);
    const web = webProcessOf(app);
    process.kill(web, "SIGKILL");
    await waitUntil(() => !alive(web));
    await pause(500);
    systemClose(app);
    await waitUntil(() => !alive(app.pid), 10_000);
  });
});
