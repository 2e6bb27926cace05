// The push-to-talk key in the real window, signed in with the stand-in
// bridge: the shell's grab of Ctrl+Shift+Space on the X server turns one
// hold into one pressed and one released voice.ptt line, whatever the lock
// keys, and leaves other keys alone; a grab another application holds, a
// key without a modifier and too many shortcuts are refused; signing out
// lets the grab go.

import { type ChildProcess } from "node:child_process";
import { spawnGuarded } from "./reaper";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { REPO_DIR, X11_PROBE, type BridgeOptions, type DesktopApp } from "./app";
import type { Display } from "./display";
import { desktopSuite } from "./suite";
import { pause, waitUntil } from "../wait";

const suite = desktopSuite();

const PTT = "Ctrl+Shift+Space";
const WARNING = `PTT 快捷键 ${PTT} 注册失败，可能被其他应用占用`;
const FIXTURES = join(REPO_DIR, "desktop-web", "tests", "fixtures");

function signedIn(extra: BridgeOptions["methods"] = {}): BridgeOptions {
  return { include: [join(FIXTURES, "daemon", "vpn-down.json")], methods: extra };
}

/** The voice.ptt lines the stand-in read: each line's `pressed`. */
function presses(app: DesktopApp): boolean[] {
  return app
    .bridgeLines()
    .map((line) => JSON.parse(line) as { method: string; params: { pressed?: boolean } })
    .filter((request) => request.method === "voice.ptt")
    .map((request) => request.params.pressed === true);
}

/** Waits until the signed-in page has registered its shortcut (it does so at sign-in, before its polls come round). */
async function waitForSignIn(app: DesktopApp): Promise<void> {
  const snapshots = () => app.bridgeLines().filter((line) => line.includes('"daemon.snapshot"')).length;
  await waitUntil(() => snapshots() >= 2, 30_000);
}

/** Another application's grab of `shortcut`: "grabbed", or "taken" when someone holds it. */
async function otherGrab(display: Display, shortcut: string): Promise<{ outcome: string; release: () => void }> {
  const child: ChildProcess = spawnGuarded(X11_PROBE, ["grab", shortcut], {
    env: { PATH: process.env.PATH ?? "/usr/bin:/bin", DISPLAY: display.name },
    stdio: ["pipe", "pipe", "inherit"],
  });
  let out = "";
  child.stdout!.on("data", (chunk: Buffer) => (out += chunk.toString()));
  await waitUntil(() => out.includes("\n") || child.exitCode !== null, 10_000);
  const release = () => {
    child.stdin!.end();
    if (child.exitCode === null) child.kill();
  };
  suite.defer(release);
  return { outcome: out.trim(), release };
}

const keys = (display: Display, ...args: string[]) => display.x("xdotool", args);

describe("push-to-talk key", () => {
  it("gives one press and one release for a long hold, with Num Lock too, and nothing for a plain Space", async () => {
    const app = await suite.launch({ bridge: signedIn() });
    await waitForSignIn(app);

    keys(app.display, "keydown", "ctrl+shift+space");
    await waitUntil(() => presses(app).length === 1);
    await pause(2_000);
    expect(presses(app)).toEqual([true]);
    keys(app.display, "keyup", "ctrl+shift+space");
    await waitUntil(() => presses(app).length === 2);
    await pause(300);
    expect(presses(app)).toEqual([true, false]);

    // Num Lock on: the same key still works.
    keys(app.display, "key", "Num_Lock");
    keys(
      app.display,
      "keydown",
      "ctrl+shift+space",
      "sleep",
      "0.3",
      "keyup",
      "space",
      "keyup",
      "shift",
      "keyup",
      "ctrl",
    );
    await waitUntil(() => presses(app).length === 4);
    keys(app.display, "key", "Num_Lock");

    // Letting go of a modifier first releases it too; the key's own release
    // then adds nothing.
    keys(app.display, "keydown", "ctrl+shift+space", "sleep", "0.3", "keyup", "ctrl", "sleep", "0.3");
    await waitUntil(() => presses(app).length === 6);
    keys(app.display, "keyup", "space", "keyup", "shift");

    // Keys that are not the shortcut are the focused window's.
    keys(app.display, "key", "space", "key", "shift+space", "key", "ctrl+space");
    await pause(500);
    expect(presses(app)).toEqual([true, false, true, false, true, false]);
  });

  it("refuses keys without Ctrl, Alt or Super, and more than four shortcuts", async () => {
    const app = await suite.launch({ bridge: signedIn() });
    await waitForSignIn(app);
    for (const shortcut of ["Space", "Shift+Space", "A", "F5"]) {
      expect(await app.invoke("shortcut.register", { shortcut }), shortcut).toEqual({
        error: "shortcut needs a modifier",
      });
    }
    expect(await app.invoke("shortcut.register", { shortcut: "Ctrl+Bogus" })).toEqual({
      error: 'unknown key "Bogus" in shortcut',
    });
    // The page holds one; three more fit, a fifth does not.
    for (const shortcut of ["Ctrl+Alt+1", "Ctrl+Alt+2", "Ctrl+Alt+3"]) {
      expect(await app.invoke("shortcut.register", { shortcut }), shortcut).toEqual({ result: null });
    }
    expect(await app.invoke("shortcut.register", { shortcut: "Ctrl+Alt+4" })).toEqual({
      error: "at most 4 shortcuts can be held at once",
    });
    // The same one again replaces it; unregistering makes room.
    expect(await app.invoke("shortcut.register", { shortcut: "ctrl+alt+3" })).toEqual({ result: null });
    expect(await app.invoke("shortcut.unregister", { shortcut: "Ctrl+Alt+3" })).toEqual({ result: null });
    expect(await app.invoke("shortcut.register", { shortcut: "Ctrl+Alt+4" })).toEqual({ result: null });
    // An unregistered shortcut is another application's to take.
    expect((await otherGrab(app.display, "Ctrl+Alt+3")).outcome).toBe("grabbed");
    expect((await otherGrab(app.display, "Ctrl+Alt+4")).outcome).toBe("taken");
  });

  it("warns when another application holds the key", async () => {
    const other = await otherGrab(suite.display, PTT);
    expect(other.outcome).toBe("grabbed");
    const app = await suite.launch({ bridge: signedIn() });
    await waitUntil(
      async () => (await app.session.execute<string>("return document.body.innerText")).includes(WARNING),
      30_000,
    );
    expect(await app.invoke("shortcut.register", { shortcut: PTT })).toEqual({
      error: "shortcut is already taken by another application",
    });
    // The other application's key presses are its own.
    keys(app.display, "keydown", "ctrl+shift+space", "sleep", "0.3", "keyup", "ctrl+shift+space");
    await pause(500);
    expect(presses(app)).toEqual([]);
  });

  it("lets the key go on sign-out, so another application can take it", async () => {
    const app = await suite.launch({
      bridge: signedIn({
        "auth.status": {
          sequence: [
            {
              result: {
                authenticated: true,
                profile: { user: { id: "3b9e4c1a-6d2f-4e8a-9b7c-1f0e2d3c4b5a", display_name: "林晓" } },
              },
            },
            { result: { authenticated: false } },
          ],
        },
      }),
    });
    await waitForSignIn(app);
    expect((await otherGrab(app.display, PTT)).outcome).toBe("taken");
    await clickButton(app, "设置");
    await clickButton(app, "退出账号");
    await waitUntil(async () => app.bridgeLines().filter((line) => line.includes('"auth.status"')).length >= 2, 30_000);
    await waitUntil(async () => (await otherGrab(app.display, PTT)).outcome === "grabbed", 15_000);
  });
});

/** Clicks the page's button whose accessible label or text is `name`, once it is there. */
async function clickButton(app: DesktopApp, name: string): Promise<void> {
  await waitUntil(() =>
    app.session.execute<boolean>(
      `const button = [...document.querySelectorAll("button")].find(
         (b) => b.getAttribute("aria-label") === arguments[0] || b.textContent.trim() === arguments[0]);
       if (!button) return false;
       button.click();
       return true;`,
      [name],
    ),
  );
}
