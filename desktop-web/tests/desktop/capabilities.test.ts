// What the page may ask of the native side, in the real window: the
// commands the page uses, nothing else, and only from the application's own
// top frame.

import { describe, expect, it } from "vitest";
import type { DesktopApp } from "./app";
import { desktopSuite } from "./suite";
import { pause, waitUntil } from "../wait";

const suite = desktopSuite();

/** What the X server and the window manager say about the window. */
function windowState(app: DesktopApp) {
  return {
    state: app.property("_NET_WM_STATE"),
    name: app.property("_NET_WM_NAME"),
    map: /Map State: (\w+)/.exec(app.display.x("xwininfo", ["-id", app.window]))?.[1],
    geometry: app.geometry(),
  };
}

describe("capabilities", () => {
  it("refuses everything the page does not use, by name, and changes nothing", async () => {
    const app = await suite.launch({ bridge: { methods: { "auth.status": { result: { authenticated: false } } } } });
    const before = windowState(app);
    for (const [name, args] of [
      ["window.maximize", {}],
      ["window.set_title", { title: "pwned" }],
      ["window.show", {}],
      ["window.hide", {}],
      ["window.set_size", { width: 400, height: 300 }],
      ["process.exit", { code: 3 }],
      ["child_process.spawn", { program: "/bin/sh", args: ["-c", "touch /tmp/x"] }],
      ["dialog.message", { message: "hi" }],
      ["dialog.save", {}],
      ["shortcut.is_registered", { shortcut: "Ctrl+Shift+Space" }],
      ["shortcut.unregister_all", {}],
      ["opener.open_path", { path: "/etc/passwd" }],
      ["opener.reveal_item_in_dir", { path: "/etc/passwd" }],
      ["deep_link.register", { scheme: "https" }],
      ["Window.minimize", {}],
      ["window.minimize ", {}],
      ["menu.new", {}],
    ] as const) {
      expect(await app.invoke(name, args), name).toEqual({ error: `${name} not allowed` });
    }
    await pause(300);
    expect(windowState(app)).toEqual(before);
    expect(before.map).toBe("IsViewable");
    // Still running, and the bridge still reachable through bridge_call alone.
    expect(await app.bridgeCall("auth.status")).toEqual({ result: { authenticated: false } });
  });

  it("lets a frame of the page's own origin call nothing without the launch token", async () => {
    const app = await suite.launch();
    const frame = await app.session.executeAsync<{ token: string; replies: unknown[] }>(
      `const done = arguments[0];
       const iframe = document.createElement("iframe");
       iframe.src = "/index.html";
       iframe.onload = async () => {
         const w = iframe.contentWindow;
         const replies = [];
         for (const command of ["bridge_call", "deep_link.current", "window.minimize"]) {
           replies.push(await w.webkit.messageHandlers.holvane.postMessage({
             command, args: { method: "auth.status", params: {} } }));
         }
         done({ token: typeof w.__HOLVANE_SHELL_TOKEN__, replies });
       };
       document.body.appendChild(iframe);`,
    );
    expect(frame.token).toBe("undefined");
    expect(frame.replies).toEqual(
      ["bridge_call", "deep_link.current", "window.minimize"].map((c) => ({
        error: `${c} not allowed outside the application's page`,
      })),
    );
    // The page in the frame asked for its sign-in state too, and was refused
    // like the script: only the top frame's calls (its sign-in state, then
    // the sign-in links) reached the bridge.
    const methods = () => app.bridgeLines().map((line) => (JSON.parse(line) as { method: string }).method);
    await waitUntil(() => methods().length >= 2);
    await pause(500);
    expect(methods()).toEqual(["auth.status", "auth.begin"]);
    expect(app.property("_NET_WM_STATE")).not.toContain("HIDDEN");
  });
});
