import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { callBridge } from "../lib/bridge";
import { openExternal } from "../lib/opener";
import { FakeTransport } from "./fakeTransport";
import { appWindow, connectShell, deepLinks, globalShortcuts, pickFile, updater, type DownloadEvent } from "./shell";

let shell: FakeTransport;

beforeEach(() => {
  shell = new FakeTransport();
  connectShell(shell);
});

afterEach(() => connectShell(null));

// Lets pending promise chains run.
const settle = () => new Promise((done) => setTimeout(done, 0));

describe("callBridge", () => {
  it("invokes bridge_call with the method and its params (empty when none)", async () => {
    shell.bridge("lobbies.list", () => ({ lobbies: [] })).bridge("auth.exchange", (params) => params);
    expect(await callBridge("lobbies.list")).toEqual({ lobbies: [] });
    expect(await callBridge("auth.exchange", { code: "c0de" })).toEqual({ code: "c0de" });
    expect(shell.callsOf("bridge_call")).toEqual([
      { method: "lobbies.list", params: {} },
      { method: "auth.exchange", params: { code: "c0de" } },
    ]);
  });

  it("resolves with null when the reply carries no result", async () => {
    shell.bridge("presence.leave", () => undefined);
    expect(await callBridge("presence.leave")).toBeNull();
  });

  it.each([
    ["a plain text", "desktop bridge timed out", "desktop bridge timed out"],
    ["an Error", new Error("daemon unavailable"), "daemon unavailable"],
    ["an object with a message", { message: "lobby not found" }, "lobby not found"],
  ])("rejects with the error text unchanged, from %s", async (_name, failure, text) => {
    shell.bridge("lobbies.join", () => {
      throw failure;
    });
    await expect(callBridge("lobbies.join")).rejects.toBe(text);
  });

  it("rejects with a fixed text while no shell is connected", async () => {
    connectShell(null);
    await expect(callBridge("auth.status")).rejects.toBe("desktop shell unavailable");
  });
});

describe("window close request", () => {
  it("destroys the window when no handler prevents it", async () => {
    shell.emit("window.close_requested", {});
    await settle();
    expect(shell.callsOf("window.destroy")).toHaveLength(1);
  });

  it("keeps the window when a handler prevents, and waits for handlers that take time", async () => {
    let finishLeave!: () => void;
    const order: string[] = [];
    const stopPreventing = appWindow.onCloseRequested(async (request) => {
      request.preventDefault();
      await new Promise<void>((done) => (finishLeave = done));
      order.push("left");
      await appWindow.destroy();
    });
    shell.emit("window.close_requested", {});
    await settle();
    expect(shell.callsOf("window.destroy")).toHaveLength(0);
    finishLeave();
    await settle();
    expect(order).toEqual(["left"]);
    expect(shell.callsOf("window.destroy")).toHaveLength(1);
    stopPreventing();
  });

  it("closes when a handler that did not prevent fails", async () => {
    const stop = appWindow.onCloseRequested(() => {
      throw new Error("boom");
    });
    shell.emit("window.close_requested", {});
    await settle();
    expect(shell.callsOf("window.destroy")).toHaveLength(1);
    stop();
  });

  it("stops calling a handler once it unsubscribed, and forgets the old transport's notifications", async () => {
    const handler = vi.fn((request: { preventDefault(): void }) => request.preventDefault());
    const stop = appWindow.onCloseRequested(handler);
    stop();
    shell.emit("window.close_requested", {});
    await settle();
    expect(handler).not.toHaveBeenCalled();

    const old = shell;
    connectShell((shell = new FakeTransport()));
    expect(old.listenerCount("window.close_requested")).toBe(0);
    expect(shell.listenerCount("window.close_requested")).toBe(1);
  });

  it.each([
    ["minimize", () => appWindow.minimize(), "window.minimize"],
    ["toggle maximize", () => appWindow.toggleMaximize(), "window.toggle_maximize"],
    ["close", () => appWindow.close(), "window.close"],
    ["start dragging", () => appWindow.startDragging(), "window.start_dragging"],
  ])("%s goes to its native command", async (_name, run, command) => {
    await run();
    expect(shell.calls.map((c) => c.command)).toEqual([command]);
  });
});

describe("deep links", () => {
  it("reads the start-up links (none counts as empty) and follows opened ones", async () => {
    shell.answer("deep_link.current", () => null);
    expect(await deepLinks.current()).toEqual([]);
    shell.answer("deep_link.current", () => ["holvane://auth?code=1", 7]);
    expect(await deepLinks.current()).toEqual(["holvane://auth?code=1"]);

    const seen: string[][] = [];
    const stop = deepLinks.onOpened((urls) => seen.push(urls));
    shell.emit("deep_link.opened", ["holvane://invite?x"]);
    stop();
    shell.emit("deep_link.opened", ["holvane://late"]);
    expect(seen).toEqual([["holvane://invite?x"]]);
  });
});

describe("global shortcuts", () => {
  it("delivers presses and releases of its own shortcut only", async () => {
    const states: string[] = [];
    await globalShortcuts.register("Ctrl+Shift+Space", (event) => states.push(event.state));
    expect(shell.callsOf("shortcut.register")).toEqual([{ shortcut: "Ctrl+Shift+Space" }]);
    shell.emit("shortcut.triggered", { shortcut: "Ctrl+Shift+Space", state: "pressed" });
    shell.emit("shortcut.triggered", { shortcut: "Alt+X", state: "pressed" });
    shell.emit("shortcut.triggered", { shortcut: "Ctrl+Shift+Space", state: "released" });
    await globalShortcuts.unregister("Ctrl+Shift+Space");
    shell.emit("shortcut.triggered", { shortcut: "Ctrl+Shift+Space", state: "pressed" });
    expect(states).toEqual(["pressed", "released"]);
    expect(shell.callsOf("shortcut.unregister")).toEqual([{ shortcut: "Ctrl+Shift+Space" }]);
  });

  it("rejects with the shell's text and listens to nothing when registering fails", async () => {
    shell.answer("shortcut.register", () => {
      throw "shortcut already taken";
    });
    const handler = vi.fn();
    await expect(globalShortcuts.register("Ctrl+Shift+Space", handler)).rejects.toBe("shortcut already taken");
    shell.emit("shortcut.triggered", { shortcut: "Ctrl+Shift+Space", state: "pressed" });
    expect(handler).not.toHaveBeenCalled();
    expect(shell.listenerCount("shortcut.triggered")).toBe(0);
  });
});

describe("file dialog and opener", () => {
  it("gives the chosen path, or null when cancelled", async () => {
    shell.answer("dialog.open_file", () => "/home/u/report.pdf");
    expect(await pickFile()).toBe("/home/u/report.pdf");
    shell.answer("dialog.open_file", () => null);
    expect(await pickFile()).toBeNull();
    expect(shell.callsOf("dialog.open_file")).toEqual([{}, {}]);
  });

  it("opens a URL naming no program, even when the caller passes one", async () => {
    // The page's type forbids a second argument; a caller that slips one in is ignored.
    await (openExternal as (url: string, program?: string) => Promise<void>)("https://example.test/", "/bin/sh");
    expect(shell.callsOf("opener.open_url")).toEqual([{ url: "https://example.test/" }]);
  });
});

describe("updater", () => {
  it("checks, downloads with progress of its own channel, installs and releases", async () => {
    shell.answer("updater.check", () => ({ rid: 3, version: "0.1.0-beta.11", body: "notes" }));
    shell.answer("updater.download", (args) => {
      const channel = args.channel;
      shell.emit("updater.download_progress", { channel, event: "started", content_length: 1000 });
      shell.emit("updater.download_progress", { channel: -1, event: "progress", chunk_length: 999 });
      shell.emit("updater.download_progress", { channel, event: "progress", chunk_length: 333 });
      shell.emit("updater.download_progress", { channel, event: "finished" });
      return { rid: 4 };
    });
    const update = await updater.check();
    expect(update).toEqual({ rid: 3, version: "0.1.0-beta.11" });
    const events: DownloadEvent[] = [];
    const bytes = await updater.download(update!, (event) => events.push(event));
    expect(bytes).toEqual({ rid: 4 });
    expect(events).toEqual([
      { kind: "started", contentLength: 1000 },
      { kind: "progress", chunkLength: 333 },
      { kind: "finished" },
    ]);
    expect(shell.listenerCount("updater.download_progress")).toBe(0);

    await updater.install(update!, bytes);
    await updater.release(update!);
    await updater.release(bytes);
    expect(shell.callsOf("updater.install")).toEqual([{ rid: 3, bytes_rid: 4 }]);
    expect(shell.callsOf("resource.release")).toEqual([{ rid: 3 }, { rid: 4 }]);
  });

  it("reports no update, an unknown size, and a failed download", async () => {
    shell.answer("updater.check", () => null);
    expect(await updater.check()).toBeNull();

    shell.answer("updater.download", (args) => {
      shell.emit("updater.download_progress", { channel: args.channel, event: "started", content_length: null });
      throw "signature check failed";
    });
    const events: DownloadEvent[] = [];
    await expect(updater.download({ rid: 1, version: "1.0.0" }, (e) => events.push(e))).rejects.toBe(
      "signature check failed",
    );
    expect(events).toEqual([{ kind: "started" }]);
    expect(shell.listenerCount("updater.download_progress")).toBe(0);
  });

  it("refuses a malformed update record", async () => {
    shell.answer("updater.check", () => ({ version: "1.0.0" }));
    await expect(updater.check()).rejects.toBe("desktop shell sent a malformed update");
  });
});
