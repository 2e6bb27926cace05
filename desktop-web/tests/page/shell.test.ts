// The page's path to the native side, in Chromium: the built script talks to
// the desktop shell's message handler (here the harness's fake), and hears
// its notifications.

import { describe, expect, it } from "vitest";
import { FakeShell, FIXTURE_DIR, browserSuite, waitUntil } from "./harness";

const chromium = browserSuite(FIXTURE_DIR);

describe("shell path", () => {
  it("carries bridge calls and hands back results and error texts unchanged", async () => {
    const shell = new FakeShell()
      .bridge("lobbies.list", () => ({ lobbies: [{ lobby: { id: "l1", name: "周末" } }] }))
      .bridge("presence.leave", () => undefined)
      .bridge("lobbies.join", () => {
        throw "invite expired";
      });
    const { page } = await chromium.open({ shell });
    expect(await page.evaluate(() => window.fixture.callBridge("lobbies.list"))).toEqual({
      result: { lobbies: [{ lobby: { id: "l1", name: "周末" } }] },
    });
    expect(await page.evaluate(() => window.fixture.callBridge("presence.leave"))).toEqual({ result: null });
    expect(await page.evaluate(() => window.fixture.callBridge("lobbies.join", { lobby_id: "l1", code: "c" }))).toEqual(
      { error: "invite expired", type: "string" },
    );
    expect(shell.bridgeCalls()).toEqual([
      { method: "lobbies.list", params: {} },
      { method: "presence.leave", params: {} },
      { method: "lobbies.join", params: { lobby_id: "l1", code: "c" } },
    ]);
  });

  it("opens URLs naming no program", async () => {
    const shell = new FakeShell().answer("opener.open_url", (args) => {
      if (!String(args.url).startsWith("https://")) throw `url not allowed: ${String(args.url)}`;
    });
    const { page } = await chromium.open({ shell });
    expect(await page.evaluate(() => window.fixture.openExternal("https://example.test/sign-in"))).toBe("opened");
    expect(await page.evaluate(() => window.fixture.openExternal("file:///etc/passwd"))).toBe(
      "failed: url not allowed: file:///etc/passwd",
    );
    expect(shell.callsOf("opener.open_url")).toEqual([
      { url: "https://example.test/sign-in" },
      { url: "file:///etc/passwd" },
    ]);
  });

  it("reads the start-up links and hears links opened later", async () => {
    const shell = new FakeShell().answer("deep_link.current", () => ["holvane://invite?lobby_id=a&code=b"]);
    const { page } = await chromium.open({ shell });
    expect(await page.evaluate(() => window.fixture.watchDeepLinks())).toEqual(["holvane://invite?lobby_id=a&code=b"]);
    await shell.notify(page, "deep_link.opened", ["holvane://auth?code=1"]);
    await waitUntil(async () => (await page.evaluate(() => window.fixture.log)).includes("link:holvane://auth?code=1"));
  });

  it("destroys the window on a close request that nothing prevents", async () => {
    const shell = new FakeShell();
    const opened = await chromium.open({ shell });
    await shell.notify(opened.page, "window.close_requested", {});
    await waitUntil(() => shell.callsOf("window.destroy").length === 1);
  });
});
