// The open dialog for attachments, driven with the keyboard as a user
// would: a chosen file's path comes back, a cancel gives null, and a folder
// cannot be chosen; an upload goes to the bridge only for a file chosen
// there.

import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import type { DesktopApp } from "./app";
import { chooseInDialog, dialogWindow, typeInDialog } from "./fileDialog";
import { desktopSuite } from "./suite";
import { pause, waitUntil } from "../wait";

const suite = desktopSuite();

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

/** Chooses `path` in the dialog that openDialog opened. */
function choose(app: DesktopApp, path: string): Promise<void> {
  return chooseInDialog(app, path, async () => (await app.session.execute("return window.__dialog ?? null")) !== null);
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
    typeInDialog(app, join(files, "folder") + "/", "Return");
    await pause(1_500);
    expect(await app.session.execute("return window.__dialog ?? null")).toBe(null);
    app.display.x("xdotool", ["key", "Escape"]);
    expect(await folder.answer()).toEqual({ result: null });
  });

  it("carries an upload to the bridge only for a file the user chose in it", async () => {
    const app = await suite.launch({ bridge: { methods: { "files.upload": { echo: true } } } });
    const files = join(app.dirs.root, "files");
    mkdirSync(join(files, "folder"), { recursive: true });
    const report = join(files, "report.txt");
    writeFileSync(report, "hello");
    writeFileSync(join(files, "other.txt"), "private");
    const secret = join(app.dirs.home, ".local", "share", "holvane", "device.token");
    mkdirSync(join(secret, ".."), { recursive: true });
    writeFileSync(secret, "hv1.secret");
    const refused = { error: "files.upload: the file was not chosen in the file dialog" };
    const upload = (path: unknown) => app.bridgeCall("files.upload", { room_id: "r1", path });

    // Before any choice, as a script in the page would ask.
    for (const path of ["/etc/passwd", secret, report]) {
      expect(await upload(path), path).toEqual(refused);
    }

    const chosen = await openDialog(app);
    await dialogWindow(app);
    await choose(app, report);
    expect(await chosen.answer()).toEqual({ result: report });

    // What the bridge would open is the chosen file: carried (the stand-in
    // answers with the params it read).
    for (const path of [report, ` ${report}\n`]) {
      expect(await upload(path), JSON.stringify(path)).toEqual({ result: { room_id: "r1", path } });
    }
    // Anything else still is not.
    for (const path of [
      "/etc/passwd",
      secret,
      join(files, "other.txt"),
      join(files, "folder"),
      `${files}/./report.txt`,
      `${files}//report.txt`,
      `${report}.bak`,
    ]) {
      expect(await upload(path), path).toEqual(refused);
    }
    // Without a path there is nothing to send: the bridge's own refusal.
    expect(await upload(7)).toEqual({ result: { room_id: "r1", path: 7 } });
    const uploads = app.bridgeLines().filter((line) => line.includes('"files.upload"'));
    expect(uploads.map((line) => (JSON.parse(line) as { params: { path: unknown } }).params.path)).toEqual([
      report,
      ` ${report}\n`,
      7,
    ]);
  });
});
