// The page frame in Chromium against the fake shell: start-up, the sign-in
// link, the polls on Playwright's clock, deep links and push-to-talk.

import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { DIST_DIR, FakeShell, browserSuite, saveScreenshot, waitUntil } from "./harness";
import { pause } from "../wait";
import {
  AUTH_CODE,
  Gate,
  LOBBY_ID,
  SIGNED_IN,
  inviteLink,
  methods,
  paramsOf,
  signedInShell,
  toastText,
  waitForCalls,
  waitForMain,
  waitForToast,
  pausedClock,
} from "./scenes";

const chromium = browserSuite(DIST_DIR);

const OTHER_LOBBY = "00112233445566778899aabbccddeeff";
const LOBBIES = [
  { lobby: { id: LOBBY_ID, name: "周末开黑" }, member: { role: "owner" }, rooms: [] },
  { lobby: { id: OTHER_LOBBY, name: "读书会" }, member: { role: "member" }, rooms: [] },
];
/** How long the page waits before it asks again after a failed sign-in check. */
const RETRY_MS = 5000;
const POLLS = ["daemon.snapshot", "lobbies.list", "presence.update", "lobbies.members", "profiles.lookup"];

/**
 * The question an invite by link asks: it names the lobby's id (and its name
 * when the user knows it); `answer` presses 加入 or 取消.
 */
async function answerInvite(page: Page, lobbyID: string, answer: "加入" | "取消"): Promise<string> {
  const dialog = page.getByRole("dialog");
  await dialog.getByText("加入大厅？").waitFor();
  const shown = (await dialog.textContent()) ?? "";
  expect(shown).toContain(`大厅 ID：${lobbyID}`);
  await dialog.getByRole("button", { name: answer, exact: true }).click();
  await dialog.waitFor({ state: "detached" });
  return shown;
}

describe("start-up and sign-in by link", () => {
  it("goes from the splash through sign-in and an auth link to the main screen", async () => {
    const status = new Gate();
    const lobbies = new Gate();
    let signedIn = false;
    const shell = signedInShell()
      .bridge("auth.status", async () => {
        await status.wait();
        return signedIn ? SIGNED_IN : { authenticated: false };
      })
      .bridge("auth.exchange", () => {
        signedIn = true;
        return { authenticated: true, user_id: "u", device_enrolled: true };
      })
      .bridge("lobbies.list", async () => {
        await lobbies.wait();
        return { lobbies: LOBBIES };
      });
    const opened = await chromium.open({ shell });
    const { page } = opened;
    await page.getByText("正在启动 Holvane").waitFor();
    status.open();
    await page.getByRole("button", { name: "发送 Magic Link" }).waitFor();
    await waitForCalls(shell, "auth.begin", 1);
    expect(methods(shell)).toEqual(["auth.status", "auth.begin"]);
    await saveScreenshot(page, "sign-in");

    await shell.notify(page, "deep_link.opened", [`holvane://auth?code=${AUTH_CODE}`]);
    await page.getByText("正在载入大厅").waitFor();
    expect(paramsOf(shell, "auth.exchange")).toEqual([{ code: AUTH_CODE }]);
    expect(methods(shell, POLLS)).toEqual(["auth.status", "auth.begin", "auth.exchange", "auth.status"]);

    lobbies.open();
    await waitForMain(page);
    expect(await page.locator("main header h2").textContent()).toBe("选择一个房间");
    const columns = await page.getByTestId("main-grid").evaluate((grid) => getComputedStyle(grid).gridTemplateColumns);
    expect(columns).toBe("72px 272px 696px 240px");
    await saveScreenshot(page, "main");
    expect(await opened.violations()).toEqual([]);
    expect(opened.errors).toEqual([]);
  });

  it("draws the screen the sign-in check chooses first, with no splash before it, when the check answers in time", async () => {
    // On a stopped clock the first render waits for the check however long
    // its answer takes; a record of every text the page ever drew shows
    // whether the splash came first.
    const shell = new FakeShell().bridge("auth.status", () => ({ authenticated: false }));
    const { page } = await chromium.open({
      shell,
      beforeLoad: async (context) => {
        await pausedClock.beforeLoad(context);
        await context.addInitScript(() => {
          const seen: string[] = [];
          (window as unknown as { __textsSeen: string[] }).__textsSeen = seen;
          new MutationObserver(() => seen.push(document.body?.textContent ?? "")).observe(document, {
            subtree: true,
            childList: true,
            characterData: true,
          });
        });
      },
    });
    await page.getByRole("button", { name: "发送 Magic Link" }).waitFor();
    const seen = await page.evaluate(() => (window as unknown as { __textsSeen: string[] }).__textsSeen);
    expect(seen.some((text) => text.includes("正在启动 Holvane"))).toBe(false);
    expect(methods(shell).slice(0, 2)).toEqual(["auth.status", "auth.begin"]);
  });

  it("shows the sign-in screen when the first check fails, and moves on once a retry answers", async () => {
    let failures = 1;
    const shell = signedInShell().bridge("auth.status", () => {
      if (failures-- > 0) throw "desktop bridge failed to start";
      return SIGNED_IN;
    });
    const opened = await chromium.open({ shell, ...pausedClock });
    const { page } = opened;
    await page.getByRole("button", { name: "发送 Magic Link" }).waitFor();
    await waitForToast(page, "desktop bridge failed to start");
    expect(methods(shell)).toEqual(["auth.status"]);
    // The retry is timed on the page's clock, from the failure to the next
    // check; no step of the clock has to land on either side of it.
    await page.clock.runFor(RETRY_MS);
    await waitForMain(page);
    expect(methods(shell).slice(0, 2)).toEqual(["auth.status", "auth.status"]);
    const [failed, retried] = (await opened.timeline()).filter((call) => call.method === "auth.status");
    const delay = retried.sentAt - failed.answeredAt!;
    // Exactly the retry time on a stopped clock; the margin only allows for
    // a clock that moved by itself while the page handled the failure.
    expect(delay).toBeGreaterThanOrEqual(RETRY_MS);
    expect(delay).toBeLessThan(RETRY_MS + 50);
  });

  it("keeps asking every 5 s while the check fails", async () => {
    const shell = signedInShell().bridge("auth.status", () => {
      throw "desktop bridge failed to start";
    });
    const { page } = await chromium.open({ shell, ...pausedClock });
    await waitForToast(page, "desktop bridge failed to start");
    for (let n = 2; n <= 4; n++) {
      await page.clock.runFor(5000);
      await waitForCalls(shell, "auth.status", n);
    }
    expect(methods(shell)).toEqual(["auth.status", "auth.status", "auth.status", "auth.status"]);
  });
});

describe("polls while signed in", () => {
  it("asks for the snapshot about once a second and the lobbies every 30 s", async () => {
    const shell = signedInShell();
    const { page } = await chromium.open({ shell, ...pausedClock });
    await waitForMain(page);
    await waitForCalls(shell, "daemon.snapshot", 1);
    for (let n = 2; n <= 5; n++) {
      await page.clock.runFor(1000);
      await waitForCalls(shell, "daemon.snapshot", n);
    }
    expect(shell.bridgeCalls("daemon.snapshot")).toHaveLength(5);
    expect(shell.bridgeCalls("lobbies.list")).toHaveLength(1);
    await page.clock.runFor(25_000);
    expect(shell.bridgeCalls("lobbies.list")).toHaveLength(1);
    await page.clock.runFor(1000);
    await waitForCalls(shell, "lobbies.list", 2);
  });

  it("tells the presence before each member load, and starts over when the lobby changes", async () => {
    const shell = signedInShell()
      .bridge("lobbies.list", () => ({ lobbies: LOBBIES }))
      .bridge("lobbies.join", () => ({ ok: true }));
    const { page } = await chromium.open({ shell, ...pausedClock });
    await waitForMain(page);
    await waitForCalls(shell, "lobbies.members", 1);
    const pass = ["presence.update", "lobbies.members"];
    // The pass at sign-in has no lobby yet (presence alone); the lobby's
    // arrival starts the timer over.
    expect(methods(shell).filter((m) => pass.includes(m))).toEqual(["presence.update", ...pass]);
    expect(paramsOf(shell, "presence.update")).toEqual([{ voice_room_id: "" }, { voice_room_id: "" }]);
    expect(paramsOf(shell, "lobbies.members")).toEqual([{ lobby_id: LOBBY_ID }]);

    await page.clock.runFor(30_000);
    await waitForCalls(shell, "lobbies.members", 2);

    // Joining another lobby selects it: a new pass at once, for that lobby.
    await shell.notify(page, "deep_link.opened", [inviteLink(OTHER_LOBBY, "fedcba9876543210")]);
    await answerInvite(page, OTHER_LOBBY, "加入");
    await waitForCalls(shell, "lobbies.members", 3);
    expect(paramsOf(shell, "lobbies.members").map((p) => p.lobby_id)).toEqual([LOBBY_ID, LOBBY_ID, OTHER_LOBBY]);
    expect(methods(shell).filter((m) => pass.includes(m))).toEqual(["presence.update", ...pass, ...pass, ...pass]);
  });

  it("keeps the last snapshot when one fails, and never asks twice at a time", async () => {
    const slow = new Gate();
    let call = 0;
    const shell = signedInShell().bridge("daemon.snapshot", async () => {
      call += 1;
      if (call === 2) throw "daemon unavailable";
      if (call === 3) await slow.wait();
      return { daemon_available: true, status: { path_summary: call === 1 ? "direct" : "derp" }, peers: [], voice: {} };
    });
    const { page } = await chromium.open({ shell, ...pausedClock });
    await waitForMain(page);
    const badge = page.locator("main header .badge");
    await waitUntil(async () => (await badge.textContent()) === "direct");
    await page.clock.runFor(1000);
    await waitForCalls(shell, "daemon.snapshot", 2);
    await page.clock.runFor(1000);
    await waitForCalls(shell, "daemon.snapshot", 3);
    expect(await badge.textContent()).toBe("direct");
    // The third answer takes 3 s: no fourth call meanwhile.
    for (let i = 0; i < 3; i++) await page.clock.runFor(1000);
    expect(shell.bridgeCalls("daemon.snapshot")).toHaveLength(3);
    slow.open();
    await waitUntil(async () => (await badge.textContent()) === "derp");
    await page.clock.runFor(1000);
    await waitForCalls(shell, "daemon.snapshot", 4);
  });
});

describe("deep links", () => {
  const INVITE_A = inviteLink("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "1111111111111111");
  const INVITE_B = inviteLink(LOBBY_ID, "2222222222222222");

  it.each([
    ["a link of no known form", "holvane://invite?lobby_id=short&code=1"],
    ["another scheme", `https://example.test/auth?code=${AUTH_CODE}`],
    ["upper-case hex", `holvane://auth?code=${AUTH_CODE.toUpperCase()}`],
  ])("refuses %s with 链接无效", async (_name, link) => {
    const shell = signedInShell();
    const { page } = await chromium.open({ shell });
    await waitForMain(page);
    await shell.notify(page, "deep_link.opened", [link]);
    await waitForToast(page, "链接无效");
    expect(methods(shell, POLLS)).toEqual(["auth.status"]);
  });

  it("exchanges an auth link again while signed in and checks the sign-in anew", async () => {
    const shell = signedInShell().bridge("auth.exchange", () => ({ authenticated: true }));
    const { page } = await chromium.open({ shell });
    await waitForMain(page);
    await shell.notify(page, "deep_link.opened", [`holvane://auth?code=${AUTH_CODE}`]);
    await waitForCalls(shell, "auth.status", 2);
    expect(methods(shell, POLLS)).toEqual(["auth.status", "auth.exchange", "auth.status"]);
  });

  it("shows a failed exchange's text", async () => {
    const shell = signedInShell().bridge("auth.exchange", () => {
      throw "login session expired";
    });
    const { page } = await chromium.open({ shell });
    await waitForMain(page);
    await shell.notify(page, "deep_link.opened", [`holvane://auth?code=${AUTH_CODE}`]);
    await waitForToast(page, "login session expired");
  });

  it("asks before it joins an invite by link, and a cancel joins nothing", async () => {
    const shell = signedInShell().bridge("lobbies.join", () => ({ ok: true }));
    const { page } = await chromium.open({ shell });
    await waitForMain(page);
    await shell.notify(page, "deep_link.opened", [INVITE_A]);
    await page.getByRole("dialog").getByText("加入大厅？").waitFor();
    await pause(500);
    expect(shell.bridgeCalls("lobbies.join")).toEqual([]);
    expect(await answerInvite(page, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "取消")).not.toContain("大厅：");
    await pause(500);
    expect(shell.bridgeCalls("lobbies.join")).toEqual([]);
    expect(await toastText(page)).toBe(null);
  });

  it("joins an invite while signed in once confirmed, selects the lobby and says so", async () => {
    const shell = signedInShell()
      .bridge("lobbies.list", () => ({ lobbies: LOBBIES }))
      .bridge("lobbies.join", () => ({ ok: true }));
    const { page } = await chromium.open({ shell });
    await waitForMain(page);
    await waitForCalls(shell, "lobbies.members", 1);
    await shell.notify(page, "deep_link.opened", [inviteLink(OTHER_LOBBY, "fedcba9876543210")]);
    // A lobby the user knows already is named.
    expect(await answerInvite(page, OTHER_LOBBY, "加入")).toContain("大厅：读书会");
    await waitForToast(page, "已加入大厅");
    expect(paramsOf(shell, "lobbies.join")).toEqual([{ lobby_id: OTHER_LOBBY, code: "fedcba9876543210" }]);
    await waitUntil(() => paramsOf(shell, "lobbies.members").some((p) => p.lobby_id === OTHER_LOBBY));
  });

  it("shows a failed join's text", async () => {
    const shell = signedInShell().bridge("lobbies.join", () => {
      throw "invite expired";
    });
    const { page } = await chromium.open({ shell });
    await waitForMain(page);
    await shell.notify(page, "deep_link.opened", [INVITE_B]);
    await answerInvite(page, LOBBY_ID, "加入");
    await waitForToast(page, "invite expired");
    expect(shell.bridgeCalls("lobbies.list")).toHaveLength(1);
  });

  it("keeps an invite of the start until the first check says signed in, then asks and joins it", async () => {
    const status = new Gate();
    const shell = signedInShell()
      .answer("deep_link.current", () => [INVITE_B])
      .bridge("auth.status", async () => {
        await status.wait();
        return SIGNED_IN;
      })
      .bridge("lobbies.join", () => ({ ok: true }));
    const { page } = await chromium.open({ shell });
    await waitUntil(() => shell.callsOf("deep_link.current").length === 1);
    await page.getByText("正在启动 Holvane").waitFor();
    expect(shell.bridgeCalls("lobbies.join")).toEqual([]);
    status.open();
    await answerInvite(page, LOBBY_ID, "加入");
    await waitForToast(page, "已加入大厅");
    expect(paramsOf(shell, "lobbies.join")).toEqual([{ lobby_id: LOBBY_ID, code: "2222222222222222" }]);
  });

  it("asks after sign-in for the last of two invites opened before it", async () => {
    let signedIn = false;
    const shell = signedInShell()
      .bridge("auth.status", () => (signedIn ? SIGNED_IN : { authenticated: false }))
      .bridge("auth.exchange", () => {
        signedIn = true;
        return { authenticated: true };
      })
      .bridge("lobbies.join", () => ({ ok: true }));
    const { page } = await chromium.open({ shell });
    await page.getByRole("button", { name: "发送 Magic Link" }).waitFor();
    await shell.notify(page, "deep_link.opened", [INVITE_A]);
    await waitForToast(page, "登录后将询问是否加入邀请的大厅");
    await shell.notify(page, "deep_link.opened", [INVITE_B]);
    expect(shell.bridgeCalls("lobbies.join")).toEqual([]);
    await shell.notify(page, "deep_link.opened", [`holvane://auth?code=${AUTH_CODE}`]);
    await answerInvite(page, LOBBY_ID, "加入");
    await waitForToast(page, "已加入大厅");
    expect(paramsOf(shell, "lobbies.join")).toEqual([{ lobby_id: LOBBY_ID, code: "2222222222222222" }]);
  });
});

describe("a view that fails to draw", () => {
  it("keeps the title bar and the other views, in its place a placeholder, and says so in a toast", async () => {
    // A snapshot whose participants are no list: the sidebar and the stage
    // cannot draw it.
    const shell = signedInShell().bridge("daemon.snapshot", () => ({
      daemon_available: true,
      status: { vpn_active: true, network_id: "lobby-7f3a-voice-1", path_summary: "direct" },
      voice: { joined: true, participants: "everyone" },
    }));
    const { page } = await chromium.open({ shell });
    await waitForMain(page);
    await page.locator("[data-view-failed]").first().waitFor();
    await waitUntil(async () => ((await toastText(page)) ?? "").startsWith("显示出错："));
    for (const name of ["最小化", "最大化或还原", "创建大厅", "加入大厅"]) {
      expect(await page.getByRole("button", { name, exact: true }).count(), name).toBe(1);
    }
    expect(await page.getByRole("button", { name: "关闭", exact: true }).count()).toBe(1);
    expect(await page.getByRole("complementary", { name: "成员" }).isVisible()).toBe(true);
    expect(await page.locator("main header h2").textContent()).toBe("选择一个房间");
    expect(await page.getByRole("complementary", { name: "房间" }).count()).toBe(0);
    await saveScreenshot(page, "view-failed");
  });
});

describe("push-to-talk", () => {
  it("registers at sign-in and sends each press and release", async () => {
    const shell = signedInShell();
    const { page } = await chromium.open({ shell });
    await waitForMain(page);
    await waitUntil(() => shell.callsOf("shortcut.register").length === 1);
    expect(shell.callsOf("shortcut.register")).toEqual([{ shortcut: "Ctrl+Shift+Space" }]);
    await shell.notify(page, "shortcut.triggered", { shortcut: "Ctrl+Shift+Space", state: "pressed" });
    await shell.notify(page, "shortcut.triggered", { shortcut: "Ctrl+Shift+Space", state: "released" });
    await waitForCalls(shell, "voice.ptt", 2);
    expect(paramsOf(shell, "voice.ptt")).toEqual([{ pressed: true }, { pressed: false }]);
  });

  it("warns, naming the key, when the registration is refused", async () => {
    const shell = signedInShell().answer("shortcut.register", () => {
      throw "shortcut is already taken by another application";
    });
    const { page } = await chromium.open({ shell });
    await waitForToast(page, "PTT 快捷键 Ctrl+Shift+Space 注册失败，可能被其他应用占用");
    expect(await page.locator(".toast .alert").getAttribute("class")).toContain("alert-warning");
  });

  it("registers nothing while signed out, and lets the key go at sign-out", async () => {
    let signedIn = true;
    const shell = signedInShell()
      .bridge("auth.status", () => (signedIn ? SIGNED_IN : { authenticated: false }))
      .bridge("auth.exchange", () => {
        signedIn = false;
        return { authenticated: true };
      });
    const { page } = await chromium.open({ shell });
    await waitUntil(() => shell.callsOf("shortcut.register").length === 1);
    await shell.notify(page, "deep_link.opened", [`holvane://auth?code=${AUTH_CODE}`]);
    await page.getByRole("button", { name: "发送 Magic Link" }).waitFor();
    await waitUntil(() => shell.callsOf("shortcut.unregister").length === 1);
    expect(shell.callsOf("shortcut.unregister")).toEqual([{ shortcut: "Ctrl+Shift+Space" }]);
  });
});
