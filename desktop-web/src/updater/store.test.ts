import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeTransport } from "../shell/fakeTransport";

// Every test gets a fresh page: the store, the close handler and the shell
// are module state, made once per page.
async function freshPage() {
  vi.resetModules();
  const shell = await import("../shell/shell");
  const store = await import("./store");
  const close = await import("./closeHandler");
  const transport = new FakeTransport();
  shell.connectShell(transport);
  const states: unknown[] = [];
  store.subscribeUpdater((state) => states.push(state));
  return { shell, store, close, transport, states };
}

type Page = Awaited<ReturnType<typeof freshPage>>;

const settle = () => vi.advanceTimersByTimeAsync(0);

/** A download the test finishes (or fails) itself, with progress notices on its channel. */
function scriptDownload(page: Page) {
  let finish: (value: unknown) => void = () => {};
  let fail: (error: unknown) => void = () => {};
  page.transport.answer(
    "updater.download",
    () =>
      new Promise((done, failed) => {
        finish = done;
        fail = failed;
      }),
  );
  const channel = () => page.transport.callsOf("updater.download")[0]?.channel;
  return {
    notice: (payload: Record<string, unknown>) =>
      page.transport.emit("updater.download_progress", { channel: channel(), ...payload }),
    finish: async (rid = 2) => {
      page.transport.emit("updater.download_progress", { channel: channel(), event: "finished" });
      finish({ rid });
      await settle();
    },
    fail: async (error: string) => {
      fail(error);
      await settle();
    },
  };
}

function offer(page: Page, version = "0.1.0-beta.11") {
  page.transport.answer("updater.check", () => ({ rid: 1, version }));
}

const never = () => new Promise(() => {});

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("update store", () => {
  it("goes idle, downloading, ready, installing, then restarts", async () => {
    const page = await freshPage();
    offer(page);
    const download = scriptDownload(page);
    const { store, transport, states } = page;
    expect(store.currentUpdaterState()).toEqual({ status: "idle" });

    void store.checkForUpdate();
    await settle();
    download.notice({ event: "started", content_length: 1000 });
    download.notice({ event: "progress", chunk_length: 333 });
    expect(store.currentUpdaterState()).toEqual({
      status: "downloading",
      version: "0.1.0-beta.11",
      downloadedBytes: 333,
      totalBytes: 1000,
    });
    expect(store.downloadPercent(store.currentUpdaterState())).toBe(33);
    await download.finish();
    expect(store.currentUpdaterState()).toEqual({ status: "ready", version: "0.1.0-beta.11" });

    await store.installUpdate();
    expect(transport.callsOf("updater.install")).toEqual([{ rid: 1, bytes_rid: 2 }]);
    expect(transport.calls.map((c) => c.command).slice(-2)).toEqual(["updater.install", "process.restart"]);
    expect(states).toEqual([
      { status: "downloading", version: "0.1.0-beta.11", downloadedBytes: 0 },
      { status: "downloading", version: "0.1.0-beta.11", downloadedBytes: 0, totalBytes: 1000 },
      { status: "downloading", version: "0.1.0-beta.11", downloadedBytes: 333, totalBytes: 1000 },
      { status: "ready", version: "0.1.0-beta.11" },
      { status: "installing", version: "0.1.0-beta.11" },
    ]);
    expect(store.isUpdatePending()).toBe(false);
  });

  it("checks once however often it is asked, and shows nothing when there is no update", async () => {
    const page = await freshPage();
    let answer: (value: unknown) => void = () => {};
    page.transport.answer("updater.check", () => new Promise((done) => (answer = done)));
    const first = page.store.checkForUpdate();
    expect(page.store.checkForUpdate()).toBe(first);
    await settle();
    answer(null);
    await first;
    expect(page.transport.callsOf("updater.check")).toHaveLength(1);
    expect(page.states).toEqual([{ status: "idle" }]);
  });

  it("gives an error for a failed check (no version) or download (its version)", async () => {
    const page = await freshPage();
    page.transport.answer("updater.check", () => {
      throw "update check: HTTP 503: Service Unavailable";
    });
    await page.store.checkForUpdate();
    expect(page.store.currentUpdaterState()).toEqual({ status: "error" });

    offer(page);
    const download = scriptDownload(page);
    const again = page.store.retryUpdate();
    await settle();
    await download.fail("update signature verification failed: the signature does not match the file");
    await again;
    expect(page.store.currentUpdaterState()).toEqual({ status: "error", version: "0.1.0-beta.11" });
    expect(page.store.isUpdatePending()).toBe(false);
  });

  it("retries by releasing the held update and its bytes, then checking again", async () => {
    const page = await freshPage();
    offer(page);
    const download = scriptDownload(page);
    void page.store.checkForUpdate();
    await settle();
    await download.finish(2);
    page.transport.answer("updater.install", () => {
      throw "install update: rename /opt/holvane/holvane-desktop: permission denied";
    });
    await expect(page.store.installUpdate()).rejects.toBe(
      "install update: rename /opt/holvane/holvane-desktop: permission denied",
    );
    expect(page.store.currentUpdaterState()).toEqual({ status: "error", version: "0.1.0-beta.11" });
    expect(page.store.isUpdatePending()).toBe(true);

    page.transport.answer("resource.release", () => {
      throw "no resource 2";
    });
    page.transport.answer("updater.check", () => null);
    await page.store.retryUpdate();
    expect(page.transport.callsOf("resource.release")).toEqual([{ rid: 1 }, { rid: 2 }]);
    const commands = page.transport.calls.map((c) => c.command);
    expect(commands.lastIndexOf("resource.release")).toBeLessThan(commands.lastIndexOf("updater.check"));
    expect(page.states.slice(-2)).toEqual([{ status: "idle" }, { status: "idle" }]);
    expect(page.store.isUpdatePending()).toBe(false);
  });

  it("checks at start and every six hours, but not while an update is held", async () => {
    const page = await freshPage();
    page.transport.answer("updater.check", () => null);
    page.close.installCloseHandler();
    page.close.installCloseHandler();
    await settle();
    expect(page.transport.callsOf("updater.check")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(21_600_000 - 1);
    expect(page.transport.callsOf("updater.check")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(page.transport.callsOf("updater.check")).toHaveLength(2);

    offer(page);
    const download = scriptDownload(page);
    await vi.advanceTimersByTimeAsync(21_600_000);
    await download.finish();
    expect(page.store.currentUpdaterState().status).toBe("ready");
    // Held (ready, and after a failed installation): the timer asks nothing.
    await vi.advanceTimersByTimeAsync(21_600_000);
    page.transport.answer("updater.install", () => {
      throw "disk full";
    });
    await page.store.installUpdate().catch(() => {});
    await vi.advanceTimersByTimeAsync(21_600_000 * 2);
    expect(page.transport.callsOf("updater.check")).toHaveLength(3);
    expect(page.transport.callsOf("updater.download")).toHaveLength(1);
  });
});

describe("download percentage", () => {
  it.each([
    [{ status: "downloading", downloadedBytes: 333, totalBytes: 1000 }, 33],
    [{ status: "downloading", downloadedBytes: 5, totalBytes: 1000 }, 1],
    [{ status: "downloading", downloadedBytes: 4, totalBytes: 1000 }, 0],
    [{ status: "downloading", downloadedBytes: 1200, totalBytes: 1000 }, 100],
    [{ status: "downloading", downloadedBytes: 333 }, null],
    [{ status: "downloading", downloadedBytes: 333, totalBytes: 0 }, null],
    [{ status: "ready", downloadedBytes: 333, totalBytes: 1000 }, null],
  ] as const)("%o shows %s", async (state, percent) => {
    const { downloadPercent } = await import("./store");
    expect(downloadPercent(state)).toBe(percent);
  });
});

describe("closing the window", () => {
  async function closingPage() {
    const page = await freshPage();
    page.transport.answer("updater.check", () => null);
    page.close.installCloseHandler();
    await settle();
    return page;
  }
  const destroyed = (page: Page) => page.transport.callsOf("window.destroy").length;

  it("leaves the network and the presence, waiting at most 3 s for them", async () => {
    const page = await closingPage();
    page.transport.bridge("network.leave", never).bridge("presence.leave", () => null);
    page.transport.emit("window.close_requested", {});
    await settle();
    expect(page.transport.callsOf("bridge_call").map((c) => c.method)).toEqual(["network.leave", "presence.leave"]);
    await vi.advanceTimersByTimeAsync(2999);
    expect(destroyed(page)).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(destroyed(page)).toBe(1);
  });

  it("destroys as soon as both leave calls ended, failed or not", async () => {
    const page = await closingPage();
    page.transport.bridge("network.leave", () => {
      throw "not signed in";
    });
    page.transport.bridge("presence.leave", () => null);
    page.transport.emit("window.close_requested", {});
    await settle();
    expect(destroyed(page)).toBe(1);
  });

  it("installs a held update instead of closing", async () => {
    const page = await closingPage();
    offer(page);
    const download = scriptDownload(page);
    void page.store.checkForUpdate();
    await settle();
    await download.finish();
    page.transport.bridge("network.leave", () => null).bridge("presence.leave", () => null);
    page.transport.emit("window.close_requested", {});
    await settle();
    expect(page.transport.callsOf("updater.install")).toHaveLength(1);
    expect(page.transport.callsOf("process.restart")).toHaveLength(1);
    expect(destroyed(page)).toBe(0);
  });

  it("closes at once on a second request while the first is handled", async () => {
    const page = await closingPage();
    page.transport.bridge("network.leave", never).bridge("presence.leave", never);
    page.transport.emit("window.close_requested", {});
    await settle();
    expect(destroyed(page)).toBe(0);
    page.transport.emit("window.close_requested", {});
    await settle();
    expect(destroyed(page)).toBe(1);
    expect(page.transport.callsOf("bridge_call")).toHaveLength(2);
  });

  it("during a download waits for it and installs, showing installing and never ready", async () => {
    const page = await closingPage();
    offer(page);
    const download = scriptDownload(page);
    await vi.advanceTimersByTimeAsync(21_600_000);
    download.notice({ event: "started", content_length: 1000 });
    page.transport.bridge("network.leave", () => null).bridge("presence.leave", () => null);
    page.transport.emit("window.close_requested", {});
    await settle();
    expect(page.store.currentUpdaterState()).toEqual({ status: "installing", version: "0.1.0-beta.11" });
    download.notice({ event: "progress", chunk_length: 500 });
    expect(page.store.currentUpdaterState().status).toBe("installing");
    expect(page.transport.callsOf("updater.install")).toHaveLength(0);
    await download.finish();
    expect(page.transport.callsOf("updater.install")).toHaveLength(1);
    expect(page.transport.callsOf("process.restart")).toHaveLength(1);
    expect(page.states.map((s) => (s as { status: string }).status)).not.toContain("ready");
    expect(destroyed(page)).toBe(0);
  });

  it("destroys the window when installing fails", async () => {
    const page = await closingPage();
    offer(page);
    const download = scriptDownload(page);
    await vi.advanceTimersByTimeAsync(21_600_000);
    await download.finish();
    page.transport.answer("updater.install", () => {
      throw "install update: no update 1";
    });
    page.transport.bridge("network.leave", () => null).bridge("presence.leave", () => null);
    page.transport.emit("window.close_requested", {});
    await settle();
    expect(destroyed(page)).toBe(1);
    expect(page.transport.callsOf("process.restart")).toHaveLength(0);
  });
});
