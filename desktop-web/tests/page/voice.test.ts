// The voice views in Chromium against the fake shell: joining and leaving a
// voice room, the sidebar's voice card, the stage and the dock on the shared
// daemon states, and toggles that show only what the next snapshot says.

import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import type { Snapshot } from "../../src/lib/daemon";
import { DIST_DIR, type FakeShell, type OpenedPage, browserSuite, saveScreenshot, waitUntil } from "./harness";
import {
  Gate,
  LOBBY_ID,
  fixtureResult,
  lobbyAs,
  methods,
  paramsOf,
  pausedClockWithPrefs,
  roomRow,
  signedInShell,
  waitForCalls,
  waitForMain,
  waitForToast,
} from "./scenes";

const chromium = browserSuite(DIST_DIR);

const VOICE_ROOM = "r-voice-1";
const NETWORK = "lobby-7f3a-voice-1";
const NOT_JOINED = fixtureResult<Snapshot>("daemon/vpn-down.json", "daemon.snapshot");
const JOINED_ALONE = fixtureResult<Snapshot>("daemon/joined-alone.json", "daemon.snapshot");

const card = (page: Page) => page.getByRole("region", { name: "语音状态" });
const stage = (page: Page) => page.getByRole("region", { name: "语音" });
const dock = (page: Page) => page.getByRole("group", { name: "语音控制" });
const title = (page: Page) => page.locator("main header h2");
const headerBadge = (page: Page) => page.locator("main header .badge");
const texts = (page: Page, selector: string) => page.locator(selector).allTextContents();

/** The bridge methods asked for from the `from`-th call on. */
const methodsFrom = (shell: FakeShell, from: number) => methods(shell).slice(from);

/** A shell whose snapshot is whatever `current.value` holds when asked. */
function liveSnapshot(scenario: string, first: Snapshot) {
  const current = { value: first };
  const shell = signedInShell(scenario).bridge("daemon.snapshot", () => current.value);
  return { shell, current };
}

/** Opens the main screen on the paused clock, with `prefs` (when given) stored before the page loads. */
async function open(shell: FakeShell, prefs?: unknown) {
  const opened = await chromium.open({ shell, ...pausedClockWithPrefs(prefs) });
  await waitForMain(opened.page);
  await roomRow(opened.page, VOICE_ROOM).waitFor();
  await waitForCalls(shell, "lobbies.members", 1);
  return opened;
}

/**
 * Waits until the page has the answer to its last call of `method` and has
 * run the tasks that answer queued (a render among them).
 */
async function settled(opened: OpenedPage, method: string) {
  await waitUntil(async () => {
    const calls = (await opened.timeline()).filter((call) => call.method === method);
    return calls.length > 0 && calls[calls.length - 1].answeredAt !== undefined;
  });
  // A message task: the fake clock stops timers and frames, not these.
  await opened.page.evaluate(
    () =>
      new Promise((done) => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => done(null);
        channel.port2.postMessage(null);
      }),
  );
}

/** Lets the next snapshot poll run and waits until the page has its answer. */
async function nextPoll(page: Page, shell: FakeShell) {
  const asked = shell.bridgeCalls("daemon.snapshot").length;
  await page.clock.runFor(1000);
  await waitForCalls(shell, "daemon.snapshot", asked + 1);
}

describe("joining a voice room", () => {
  it.each([
    [
      "the stored preferences",
      { mode: "push_to_talk", threshold_dbfs: -50, hangover_ms: 500 },
      { mode: "push_to_talk", threshold_dbfs: -50, hangover_ms: 500 },
    ],
    [
      "the defaults when nothing is stored",
      undefined,
      { mode: "voice_activity", threshold_dbfs: -45, hangover_ms: 300 },
    ],
  ])("joins with %s, then refreshes, tells the presence and reloads the members", async (_name, prefs, sent) => {
    // The daemon keeps saying "not joined", so no member pass of the frame
    // mixes into the join's own calls.
    const shell = signedInShell();
    const opened = await open(shell, prefs);
    const { page } = opened;
    // The first pass ends with the members' names: that lookup is counted
    // before the join, not among its calls.
    await settled(opened, "profiles.lookup");
    const before = methods(shell).length;
    await roomRow(page, VOICE_ROOM).click();
    // The members loaded again, their names asked for again.
    await waitUntil(() => methodsFrom(shell, before).length === 5);
    expect(methodsFrom(shell, before)).toEqual([
      "voice.join_network",
      "daemon.snapshot",
      "presence.update",
      "lobbies.members",
      "profiles.lookup",
    ]);
    expect(paramsOf(shell, "voice.join_network")).toEqual([{ network_id: NETWORK, ...sent }]);
    expect(paramsOf(shell, "presence.update").at(-1)).toEqual({ voice_room_id: VOICE_ROOM });
    expect(await title(page).textContent()).toBe("语音 1");
  });

  it("shows 连接中 while the join runs, and joined as soon as a snapshot says so", async () => {
    const join = new Gate();
    const presence = new Gate();
    const { shell, current } = liveSnapshot("daemon/vpn-down.json", NOT_JOINED);
    shell
      .bridge("voice.join_network", async () => {
        await join.wait();
        current.value = JOINED_ALONE;
        return { ok: true };
      })
      .bridge("presence.update", async (params) => {
        if (params.voice_room_id === VOICE_ROOM) await presence.wait();
        return { ok: true };
      });
    const { page } = await open(shell);
    await roomRow(page, VOICE_ROOM).click();
    await card(page).getByText("正在连接语音…").waitFor();
    expect(await headerBadge(page).textContent()).toBe("连接中");
    expect(await headerBadge(page).getAttribute("class")).toContain("badge-primary");
    expect(await card(page).getByText("协商路径中").count()).toBe(1);
    expect(await card(page).getByRole("img").getAttribute("aria-label")).toBe("连接质量 unknown");
    expect(await card(page).getAttribute("class")).toContain("border-primary/40");
    await page.getByText("正在连接语音", { exact: true }).waitFor();
    expect(await roomRow(page, VOICE_ROOM).locator(".loading").count()).toBe(1);
    // Busy: no second join, no leave.
    const rowStyle = await roomRow(page, "r-voice-2").evaluate((row) => getComputedStyle(row).pointerEvents);
    expect(rowStyle).toBe("none");
    expect(await dock(page).getByRole("button", { name: "断开" }).isDisabled()).toBe(true);
    await saveScreenshot(page, "voice-connecting");

    // The daemon has joined; the flow still waits for the presence.
    join.open();
    await card(page).getByText("语音已连接").waitFor();
    expect(await stage(page).getByText("林晓（你）").count()).toBe(1);
    expect(await headerBadge(page).textContent()).toBe("no-peers");
    expect(await card(page).getByRole("button", { name: "断开语音" }).isDisabled()).toBe(true);
    presence.open();
    await waitUntil(async () => !(await card(page).getByRole("button", { name: "断开语音" }).isDisabled()));
  });

  it.each(["voice.join_network", "daemon.snapshot"])(
    "shows the text of a failed %s, clears busy and keeps the room selected",
    async (failing) => {
      let joinAsked = false;
      const shell = signedInShell()
        .bridge("voice.join_network", () => {
          joinAsked = true;
          if (failing === "voice.join_network") throw "daemon unavailable";
          return { ok: true };
        })
        .bridge("daemon.snapshot", () => {
          if (failing === "daemon.snapshot" && joinAsked) throw "voice-status: daemon rejected voice-status";
          return NOT_JOINED;
        });
      const { page } = await open(shell);
      await roomRow(page, VOICE_ROOM).click();
      await waitForToast(page, failing === "voice.join_network" ? "daemon unavailable" : "voice-status");
      expect(paramsOf(shell, "presence.update").some((p) => p.voice_room_id === VOICE_ROOM)).toBe(false);
      expect(await title(page).textContent()).toBe("语音 1");
      expect(await roomRow(page, VOICE_ROOM).getAttribute("aria-current")).toBe("true");
      await waitUntil(
        async () => (await roomRow(page, "r-voice-2").evaluate((r) => getComputedStyle(r).pointerEvents)) !== "none",
      );
      expect(await card(page).count()).toBe(0);
      expect(await stage(page).getByText("选择语音房间").count()).toBe(1);
    },
  );

  it("neither joins nor selects a voice room without a network", async () => {
    const shell = signedInShell().bridge("lobbies.list", () => ({
      lobbies: [lobbyAs("owner", [{ id: "r-voice-x", name: "无网络", type: "voice", position: 0, vpn_namespace: "" }])],
    }));
    const opened = await chromium.open({ shell });
    const { page } = opened;
    await waitForMain(page);
    await roomRow(page, "r-voice-x").click();
    await roomRow(page, "r-voice-x").click();
    expect(shell.bridgeCalls("voice.join_network")).toEqual([]);
    expect(await title(page).textContent()).toBe("选择一个房间");
    expect(await roomRow(page, "r-voice-x").getAttribute("aria-current")).toBeNull();
  });
});

describe("leaving a voice room", () => {
  it.each([
    ["the dock's 断开", (page: Page) => dock(page).getByRole("button", { name: "断开" })],
    ["the card's 断开语音", (page: Page) => card(page).getByRole("button", { name: "断开语音" })],
  ])("by %s: voice, network, presence, snapshot, members, and the selection cleared", async (_name, button) => {
    const { shell, current } = liveSnapshot("daemon/joined-alone.json", JOINED_ALONE);
    shell.bridge("network.leave", () => {
      current.value = NOT_JOINED;
      return { ok: true };
    });
    const { page } = await open(shell);
    // Choosing the joined room runs the whole join again; the bridge changes nothing.
    await roomRow(page, VOICE_ROOM).click();
    await waitForCalls(shell, "voice.join_network", 1);
    await waitUntil(async () => (await title(page).textContent()) === "语音 1");
    await waitUntil(async () => !(await button(page).isDisabled()));
    const before = methods(shell).length;
    await button(page).click();
    await waitUntil(() => methodsFrom(shell, before).length >= 5);
    // After these the frame's own member pass may follow, for the new voice room "".
    const calls = shell.bridgeCalls().slice(before, before + 5);
    expect(calls).toEqual([
      { method: "voice.leave", params: {} },
      { method: "network.leave", params: {} },
      { method: "presence.update", params: { voice_room_id: "" } },
      { method: "daemon.snapshot", params: {} },
      { method: "lobbies.members", params: { lobby_id: LOBBY_ID } },
    ]);
    await waitUntil(async () => (await title(page).textContent()) === "选择一个房间");
    expect(await card(page).count()).toBe(0);
    await stage(page).getByText("选择语音房间").waitFor();
  });

  it("keeps a selected text room when voice is left", async () => {
    const { shell, current } = liveSnapshot("daemon/joined-alone.json", JOINED_ALONE);
    shell.bridge("network.leave", () => {
      current.value = NOT_JOINED;
      return { ok: true };
    });
    const { page } = await open(shell);
    await roomRow(page, "r-text-lobby").click();
    // The dock stays over a text room while voice is joined.
    await dock(page).waitFor();
    await card(page).getByRole("button", { name: "断开语音" }).click();
    await waitForCalls(shell, "network.leave", 1);
    await waitUntil(async () => (await dock(page).count()) === 0);
    expect(await title(page).textContent()).toBe("#大厅");
  });

  it("shows a failed leave's text and goes no further", async () => {
    const shell = signedInShell("daemon/joined-alone.json").bridge("voice.leave", () => {
      throw "voice-leave: daemon rejected voice-leave";
    });
    const { page } = await open(shell);
    await dock(page).getByRole("button", { name: "断开" }).click();
    await waitForToast(page, "voice-leave: daemon rejected voice-leave");
    expect(shell.bridgeCalls("network.leave")).toEqual([]);
    expect(await card(page).getByText("语音已连接").count()).toBe(1);
    await waitUntil(async () => !(await dock(page).getByRole("button", { name: "断开" }).isDisabled()));
  });
});

describe("the daemon leaving voice on its own", () => {
  const UNREACHABLE: Snapshot = { daemon_available: false };
  const joinedDot = (page: Page) => roomRow(page, VOICE_ROOM).locator('.status[aria-label="已加入"]');
  const current = (page: Page) => roomRow(page, VOICE_ROOM).getAttribute("aria-current");

  /** The main screen in voice in 语音 1, joined by a click on its row. */
  async function inVoice() {
    const live = liveSnapshot("daemon/joined-alone.json", JOINED_ALONE);
    const opened = await open(live.shell);
    const { page } = opened;
    await roomRow(page, VOICE_ROOM).click();
    await waitForCalls(live.shell, "voice.join_network", 1);
    await waitUntil(async () => !(await dock(page).getByRole("button", { name: "断开" }).isDisabled()));
    expect(await title(page).textContent()).toBe("语音 1");
    expect(await current(page)).toBe("true");
    expect(await joinedDot(page).count()).toBe(1);
    return { ...live, ...opened };
  }

  it.each<[string, Snapshot[]]>([
    ["restarted after a spell out of reach", [UNREACHABLE, NOT_JOINED]],
    ["restarted between two polls", [NOT_JOINED]],
  ])("%s: the room is no longer the joined one, and the centre says so", async (_name, states) => {
    const { page, shell, current: snapshot } = await inVoice();
    for (const state of states) {
      snapshot.value = state;
      await nextPoll(page, shell);
    }
    await stage(page).getByText("选择语音房间").waitFor();
    await waitUntil(async () => (await current(page)) === null);
    expect(await title(page).textContent()).toBe("选择一个房间");
    expect(await joinedDot(page).count()).toBe(0);
    expect(await card(page).count()).toBe(0);
    expect(await headerBadge(page).textContent()).toBe("inactive");
    expect(await dock(page).getByRole("button", { name: "断开" }).isDisabled()).toBe(true);
    // The presence follows too: the member pass tells the service at once.
    await waitUntil(() => paramsOf(shell, "presence.update").at(-1)?.voice_room_id === "");
  });

  it("keeps the room through a spell out of reach that ends still in voice", async () => {
    const { page, shell, current: snapshot } = await inVoice();
    snapshot.value = UNREACHABLE;
    await nextPoll(page, shell);
    await nextPoll(page, shell);
    snapshot.value = JOINED_ALONE;
    await nextPoll(page, shell);
    await waitUntil(async () => (await joinedDot(page).count()) === 1);
    expect(await current(page)).toBe("true");
    expect(await title(page).textContent()).toBe("语音 1");
  });

  it("keeps a selected text room when the daemon leaves voice", async () => {
    const { page, shell, current: snapshot } = await inVoice();
    await roomRow(page, "r-text-lobby").click();
    await dock(page).waitFor();
    snapshot.value = NOT_JOINED;
    await nextPoll(page, shell);
    await waitUntil(async () => (await dock(page).count()) === 0);
    expect(await title(page).textContent()).toBe("#大厅");
  });

  it("keeps the room of a join that runs while the snapshot still says voice is off", async () => {
    const { page, shell, current: snapshot } = await inVoice();
    // The daemon restarted; before a poll shows it, the user chooses the
    // room again, and the bridge has to join anew.
    const join = new Gate();
    snapshot.value = NOT_JOINED;
    shell.bridge("voice.join_network", async () => {
      await join.wait();
      snapshot.value = JOINED_ALONE;
      return { ok: true };
    });
    await roomRow(page, VOICE_ROOM).click();
    await nextPoll(page, shell);
    await card(page).getByText("正在连接语音…").waitFor();
    await nextPoll(page, shell);
    expect(await current(page)).toBe("true");
    expect(await title(page).textContent()).toBe("语音 1");
    join.open();
    await card(page).getByText("语音已连接").waitFor();
    await waitUntil(async () => (await joinedDot(page).count()) === 1);
    expect(await current(page)).toBe("true");
  });
});

describe("the daemon's states", () => {
  interface Expected {
    card: string[] | null;
    quality: string | null;
    names: string[];
    details: string[];
    qualities: string[];
  }
  it.each<[string, Expected]>([
    [
      "daemon/two-participants.json",
      {
        card: ["语音已连接 · 直连", "直连 · 61ms"],
        quality: "fair",
        names: ["林晓（你）", "美玲", "未知成员"],
        details: ["40ms · 丢包 0.4% · 抖动 0ms", "丢包 2.3% · 抖动 0ms"],
        qualities: ["good", "fair"],
      },
    ],
    [
      "daemon/joined-alone.json",
      { card: ["语音已连接", "等待成员"], quality: "good", names: ["林晓（你）"], details: [], qualities: [] },
    ],
    [
      "daemon/relayed.json",
      {
        card: ["语音已连接 · 中继", "中继"],
        quality: "good",
        names: ["林晓（你）", "美玲"],
        details: ["丢包 1.2% · 抖动 0ms"],
        qualities: ["good"],
      },
    ],
    [
      "daemon/flapping.json",
      {
        card: ["语音已连接 · 中继", "不稳定"],
        quality: "poor",
        names: ["林晓（你）", "美玲"],
        details: ["丢包 9.5% · 抖动 0ms"],
        qualities: ["poor"],
      },
    ],
    [
      "daemon/no-transport.json",
      { card: ["语音已连接", "等待成员"], quality: "good", names: ["林晓（你）"], details: [], qualities: [] },
    ],
    ["daemon/vpn-down.json", { card: null, quality: null, names: [], details: [], qualities: [] }],
  ])("%s", async (scenario, expected) => {
    const shell = signedInShell(scenario);
    const { page } = await open(shell);
    if (expected.card) {
      await card(page).waitFor();
      expect(await card(page).locator(".min-w-0 > div").allTextContents()).toEqual(expected.card);
      expect(await card(page).getByRole("img").getAttribute("aria-label")).toBe(`连接质量 ${expected.quality}`);
    } else {
      await stage(page).getByText("选择语音房间").waitFor();
      expect(await card(page).count()).toBe(0);
    }
    expect(await stage(page).locator("article .font-bold").allTextContents()).toEqual(expected.names);
    expect(await texts(page, "article [data-detail]")).toEqual(expected.details);
    const bars = stage(page).locator("article [data-quality]");
    expect(await bars.evaluateAll((list) => list.map((bar) => bar.getAttribute("data-quality")))).toEqual(
      expected.qualities,
    );
    // Each participant's bars carry its detail as their tip.
    const tips = await stage(page)
      .locator("article [data-tip]:has(> [data-quality])")
      .evaluateAll((list) => list.map((tip) => tip.getAttribute("data-tip")));
    expect(tips).toEqual(expected.details);
  });

  it("two participants: who speaks, who is encrypted, who is unknown (screenshot)", async () => {
    const { page } = await open(signedInShell("daemon/two-participants.json"));
    await stage(page).getByText("未知成员").waitFor();
    const mei = stage(page).getByRole("article", { name: "美玲" });
    const unknown = stage(page).getByRole("article", { name: "未知成员" });
    const self = stage(page).getByRole("article", { name: "林晓（你）" });
    expect(await mei.getAttribute("data-speaking")).toBe("true");
    expect(await mei.getAttribute("class")).toContain("ring-2");
    expect(await unknown.getAttribute("data-speaking")).toBeNull();
    expect(await mei.getByText("加密").count()).toBe(1);
    expect(await mei.locator('[data-tip="端到端加密"]').count()).toBe(1);
    expect(await unknown.getByText("加密").count()).toBe(0);
    expect(await mei.locator(".avatar-online").count()).toBe(1);
    expect(await unknown.locator(".avatar-offline").count()).toBe(1);
    // The user is quiet: offline mark, no badge, no highlight.
    expect(await self.locator(".avatar-offline").count()).toBe(1);
    expect(await self.locator(".badge").count()).toBe(0);
    expect(await self.getAttribute("data-speaking")).toBeNull();
    expect(await dock(page).locator("[data-transmit]").textContent()).toBe("PTT Ctrl+Shift+Space");
    expect(await card(page).getByText("空闲").count()).toBe(1);
    await saveScreenshot(page, "voice-two-participants");
  });

  it("joined alone: the user's card speaks, and the stage waits for others (screenshot)", async () => {
    const { page } = await open(signedInShell("daemon/joined-alone.json"));
    await stage(page).getByText("等待其他成员加入").waitFor();
    const self = stage(page).getByRole("article", { name: "林晓（你）" });
    expect(await self.getByText("说话中").count()).toBe(1);
    expect(await self.getAttribute("data-speaking")).toBe("true");
    expect(await self.locator(".avatar-online").count()).toBe(1);
    expect(await dock(page).locator("[data-transmit]").textContent()).toBe("正在发送");
    expect(await card(page).getByText("发送中").count()).toBe(1);
    await saveScreenshot(page, "voice-joined-alone");
  });

  it("a flapping peer carries the 抖动 badge with its tip", async () => {
    const { page } = await open(signedInShell("daemon/flapping.json"));
    const mei = stage(page).getByRole("article", { name: "美玲" });
    await mei.getByText("抖动", { exact: true }).waitFor();
    expect(await mei.locator('[data-tip="路径抖动"]').count()).toBe(1);
  });

  it("warns while the daemon cannot be reached, and stops once a snapshot reports it (screenshot)", async () => {
    const { shell, current } = liveSnapshot("daemon/unavailable.json", { daemon_available: false });
    const { page } = await open(shell);
    const alert = stage(page).getByRole("alert");
    await alert.waitFor();
    expect(await alert.textContent()).toBe("后台服务不可用，正在重试。");
    expect(await card(page).count()).toBe(0);
    expect(await dock(page).getByRole("button", { name: "断开" }).isDisabled()).toBe(true);
    await saveScreenshot(page, "voice-daemon-unavailable");
    current.value = NOT_JOINED;
    await nextPoll(page, shell);
    await stage(page).getByText("选择语音房间").waitFor();
    expect(await stage(page).getByRole("alert").count()).toBe(0);
    await saveScreenshot(page, "voice-empty");
  });

  it("hides the dock over a text room while voice is not joined", async () => {
    const { page } = await open(signedInShell());
    expect(await dock(page).count()).toBe(1);
    await roomRow(page, "r-text-lobby").click();
    await page.getByText("今晚八点开黑？").waitFor();
    expect(await dock(page).count()).toBe(0);
  });
});

describe("mute and deafen", () => {
  const MUTE = { label: "静音", method: "voice.mute", key: "muted" } as const;
  const DEAFEN = { label: "耳机", method: "voice.deafen", key: "deafened" } as const;

  it.each([
    ["the dock's mute", MUTE, (page: Page) => dock(page).getByRole("button", { name: "静音" })],
    ["the card's mute", MUTE, (page: Page) => card(page).getByRole("button", { name: "静音" })],
    ["the dock's deafen", DEAFEN, (page: Page) => dock(page).getByRole("button", { name: "耳机" })],
  ])("%s sends the change and shows it only when the next snapshot does", async (_name, toggle, button) => {
    const { shell, current } = liveSnapshot("daemon/joined-alone.json", JOINED_ALONE);
    const opened = await open(shell);
    const { page } = opened;
    await card(page).getByText("语音已连接").waitFor();
    const asked = shell.bridgeCalls("daemon.snapshot").length;
    await button(page).click();
    await waitForCalls(shell, toggle.method, 1);
    expect(paramsOf(shell, toggle.method)).toEqual([{ [toggle.key]: true }]);
    // The refresh right after the command: the daemon still says no.
    await waitForCalls(shell, "daemon.snapshot", asked + 1);
    await settled(opened, "daemon.snapshot");
    const dockMute = dock(page).getByRole("button", { name: "静音", exact: true });
    const dockDeafen = dock(page).getByRole("button", { name: "耳机" });
    expect(await dockMute.count()).toBe(1);
    expect(await dockDeafen.getAttribute("aria-pressed")).toBe("false");

    current.value = { ...JOINED_ALONE, voice: { ...JOINED_ALONE.voice, [toggle.key]: true } };
    await nextPoll(page, shell);
    if (toggle === MUTE) {
      await dock(page).getByRole("button", { name: "取消静音" }).waitFor();
      expect(await dock(page).getByRole("button", { name: "取消静音" }).getAttribute("class")).toContain("btn-error");
      expect(await card(page).getByRole("button", { name: "已静音" }).count()).toBe(1);
      // Muted while speaking: the badge says so, and the card is not lit.
      const self = stage(page).getByRole("article", { name: "林晓（你）" });
      expect(await self.getByText("已静音").count()).toBe(1);
      expect(await self.getByText("说话中").count()).toBe(0);
      expect(await self.getAttribute("data-speaking")).toBeNull();
      expect(await self.locator(".avatar-offline").count()).toBe(1);
    } else {
      await waitUntil(async () => (await dockDeafen.getAttribute("aria-pressed")) === "true");
      expect(await dockDeafen.getAttribute("class")).toContain("btn-error");
    }
  });

  it("sends unmute and undeafen from the muted, deafened state", async () => {
    const shell = signedInShell("daemon/joined-alone.json").bridge("daemon.snapshot", () => ({
      ...JOINED_ALONE,
      voice: { ...JOINED_ALONE.voice, muted: true, deafened: true },
    }));
    const { page } = await open(shell);
    await dock(page).getByRole("button", { name: "取消静音" }).click();
    await dock(page).getByRole("button", { name: "耳机" }).click();
    await card(page).getByRole("button", { name: "已静音" }).click();
    await waitForCalls(shell, "voice.mute", 2);
    await waitForCalls(shell, "voice.deafen", 1);
    expect(paramsOf(shell, "voice.mute")).toEqual([{ muted: false }, { muted: false }]);
    expect(paramsOf(shell, "voice.deafen")).toEqual([{ deafened: false }]);
  });

  it.each([
    ["voice.mute", (page: Page) => dock(page).getByRole("button", { name: "静音" })],
    ["voice.deafen", (page: Page) => dock(page).getByRole("button", { name: "耳机" })],
  ])("shows a failed %s's text", async (method, button) => {
    const shell = signedInShell("daemon/joined-alone.json").bridge(method, () => {
      throw "daemon unavailable";
    });
    const { page } = await open(shell);
    await button(page).click();
    await waitForToast(page, "daemon unavailable");
    expect(await dock(page).getByRole("button", { name: "静音", exact: true }).count()).toBe(1);
  });
});

describe("the dock at the window's smallest size", () => {
  /** The dock's group and its four items, and the centre column, as boxes. */
  const layout = (page: Page) =>
    page.evaluate(() => {
      // Whole pixels: text measures a few hundredths apart in either state.
      const box = (el: Element | null) => {
        const r = el!.getBoundingClientRect();
        return {
          left: Math.round(r.left),
          top: Math.round(r.top),
          right: Math.round(r.right),
          bottom: Math.round(r.bottom),
        };
      };
      const group = document.querySelector('[role="group"][aria-label="语音控制"]')!;
      return {
        column: box(document.querySelector("main")),
        group: box(group),
        items: [...group.querySelectorAll("button, [data-transmit]")].map(box),
      };
    });

  it("stays on one line inside the centre column, its buttons in place whatever mute and sending say", async () => {
    const { shell, current } = liveSnapshot("daemon/joined-alone.json", JOINED_ALONE);
    const { page } = await chromium.open({ shell, viewport: { width: 920, height: 620 }, ...pausedClockWithPrefs() });
    await waitForMain(page);
    await card(page).getByText("语音已连接").waitFor();
    const states = [
      { muted: false, transmitting: true },
      { muted: true, transmitting: true },
      { muted: true, transmitting: false },
      { muted: false, transmitting: false },
    ];
    for (const where of ["the stage", "a text room"]) {
      if (where === "a text room") {
        await roomRow(page, "r-text-lobby").click();
        await page.getByText("今晚八点开黑？").waitFor();
      }
      let first: Awaited<ReturnType<typeof layout>> | undefined;
      for (const state of states) {
        current.value = { ...JOINED_ALONE, voice: { ...JOINED_ALONE.voice, ...state } };
        await nextPoll(page, shell);
        await dock(page)
          .getByRole("button", { name: state.muted ? "取消静音" : "静音", exact: true })
          .waitFor();
        const now = await layout(page);
        const what = `${where}, ${JSON.stringify(state)}`;
        expect(now.group.left, what).toBeGreaterThanOrEqual(now.column.left);
        expect(now.group.right, what).toBeLessThanOrEqual(now.column.right);
        // One line: every item spans the group's height.
        for (const item of now.items) {
          expect([item.top, item.bottom], what).toEqual([now.group.top, now.group.bottom]);
        }
        first ??= now;
        expect(now.items, what).toEqual(first.items);
      }
      if (where === "a text room") {
        // Above the composer, below the messages: over neither.
        const [messages, composer] = await page.evaluate(() =>
          [document.querySelector('[data-testid="messages"]')!, document.querySelector("main form")!].map((el) => {
            const r = el.getBoundingClientRect();
            return { top: r.top, bottom: r.bottom };
          }),
        );
        const { group } = await layout(page);
        expect(group.top).toBeGreaterThanOrEqual(messages.bottom);
        expect(group.bottom).toBeLessThanOrEqual(composer.top);
      }
    }
  });
});
