// The open dialog for attachments, driven with the keyboard as a user
// would: a chosen file's path comes back, a cancel gives null, and a folder
// cannot be chosen.

import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import type { DesktopApp } from "./app";
import { desktopSuite } from "./suite";
import { pause, waitUntil } from "../wait";

const suite = desktopSuite();

/** The dialog's X window once it is on screen: a window of the program other than "main". */
async function dialogWindow(app: DesktopApp): Promise<string> {
  let found = "";
  await waitUntil(() => {
    try {
      const ids = app.display.x("xdotool", ["search", "--onlyvisible", "--pid", String(app.pid)]).split("\n");
      found = ids.find((id) => id !== "" && id !== app.window) ?? "";
    } catch {
      found = "";
    }
    return found !== "";
  }, 30_000);
  // Typing goes to it once it has the focus.
  app.display.x("xdotool", ["windowactivate", "--sync", found]);
  await pause(500);
  return found;
}

/**
 * Opens the dialog from the page without holding up the driver (which runs
 * one script at a time); `answer()` gives the reply once there is one.
 */
async function openDialog(app: DesktopApp): Promise<{ answer: () => Promise<unknown>; second: unknown }> {
  const second = await app.session.executeAsync(
    `const done = arguments[0];
     const post = () => window.webkit.messageHandlers.holvane.postMessage(
       { command: "dialog.open_file", args: {}, token: window.__HOLVANE_SHELL_TOKEN__ });
     window.__dialog = undefined;
     post().then((reply) => (window.__dialog = reply));
     // A second one while the first is open.
     post().then(done);`,
  );
  const answer = async () => {
    let reply: unknown;
    await waitUntil(async () => (reply = await app.session.execute("return window.__dialog")) != null, 30_000);
    return reply;
  };
  return { answer, second };
}

/** Types `path` into the dialog's location field and presses `key`. */
function type(app: DesktopApp, path: string, key: string) {
  // Ctrl+L opens the field (typing "/" would too, once the dialog is ready
  // for it), Ctrl+A replaces whatever it holds.
  app.display.x("xdotool", ["key", "ctrl+l", "sleep", "0.3", "key", "ctrl+a"]);
  app.display.x("xdotool", ["type", "--delay", "30", path]);
  app.display.x("xdotool", ["sleep", "0.5", "key", key]);
}

/**
 * Chooses `path`. A slow machine can lose the first keys while the dialog
 * is still settling; the dialog then stays open, and the path is typed again.
 */
async function choose(app: DesktopApp, path: string): Promise<void> {
  for (let attempt = 1; ; attempt++) {
    type(app, path, "Return");
    try {
      await waitUntil(async () => (await app.session.execute("return window.__dialog ?? null")) !== null, 10_000);
      return;
    } catch (error) {
      if (attempt === 3) throw error;
    }
  }
}

describe("file dialog", () => {
  it("gives the chosen file's path, null on cancel, and never a folder", async () => {
    const app = await suite.launch();
    const files = join(app.dirs.root, "files");
    mkdirSync(join(files, "folder"), { recursive: true });
    writeFileSync(join(files, "report.txt"), "hello");

    const chosen = await openDialog(app);
    // One at a time.
    expect(chosen.second).toEqual({ error: "dialog.open_file: a file dialog is already open" });
    const dialog = await dialogWindow(app);
    // Modal to the window "main".
    expect(app.display.x("xprop", ["-id", dialog, "WM_TRANSIENT_FOR"])).toContain(
      `0x${Number(app.window).toString(16)}`,
    );
    await choose(app, join(files, "report.txt"));
    expect(await chosen.answer()).toEqual({ result: join(files, "report.txt") });

    const cancelled = await openDialog(app);
    await dialogWindow(app);
    app.display.x("xdotool", ["key", "Escape"]);
    expect(await cancelled.answer()).toEqual({ result: null });

    // A folder's path opens the folder in the dialog; nothing is returned.
    const folder = await openDialog(app);
    await dialogWindow(app);
    type(app, join(files, "folder") + "/", "Return");
    await pause(1_500);
    expect(await app.session.execute("return window.__dialog ?? null")).toBe(null);
    app.display.x("xdotool", ["key", "Escape"]);
    expect(await folder.answer()).toEqual({ result: null });
  });
});
