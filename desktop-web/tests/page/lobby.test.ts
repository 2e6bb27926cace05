// The lobby rail, sidebar and member column in Chromium: what each role
// sees, the room operations, the clipboard, voice occupants, empty states.

import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { DIST_DIR, browserSuite, saveScreenshot, waitUntil } from "./harness";
import {
  JUN_ID,
  LOBBY_ID,
  MEI_ID,
  OWNER_ID,
  lobbyAs,
  methods,
  paramsOf,
  roomMenu,
  roomRow,
  signedInShell,
  waitForCalls,
  waitForMain,
  waitForToast,
} from "./scenes";

const chromium = browserSuite(DIST_DIR);
const CLIPBOARD = ["clipboard-read", "clipboard-write"];

async function openAs(role: string, rooms?: unknown[], scenario?: string) {
  const shell = signedInShell(scenario).bridge("lobbies.list", () => ({ lobbies: [lobbyAs(role, rooms)] }));
  const opened = await chromium.open({ shell, permissions: CLIPBOARD });
  await waitForMain(opened.page);
  await roomRow(opened.page, "r-text-lobby").waitFor();
  return { ...opened, shell };
}

const sidebar = (page: Page) => page.getByRole("complementary", { name: "房间" });
const clipboard = (page: Page) => page.evaluate(() => navigator.clipboard.readText());

/** Answers the open dialog: fills its fields in order (when given) and confirms, or cancels. */
async function answerDialog(page: Page, values: string[] | null) {
  const dialog = page.getByRole("dialog");
  await dialog.waitFor();
  if (values === null) {
    await dialog.getByRole("button", { name: "取消" }).click();
    return;
  }
  const inputs = dialog.locator("input");
  for (let i = 0; i < values.length; i++) await inputs.nth(i).fill(values[i]);
  await dialog.locator("button[type=submit]").click();
}

describe("what each role sees", () => {
  it.each([
    ["owner", true],
    ["admin", true],
    ["member", false],
    ["guest", false],
  ])("%s: management controls %s", async (role, manages) => {
    const { page } = await openAs(role);
    const bar = sidebar(page);
    expect(await bar.getByRole("button", { name: "邀请" }).count()).toBe(manages ? 1 : 0);
    expect(await bar.getByRole("button", { name: "新建文字房间" }).count()).toBe(manages ? 1 : 0);
    expect(await bar.getByRole("button", { name: "新建语音房间" }).count()).toBe(manages ? 1 : 0);
    expect(await bar.getByRole("button", { name: "房间操作", exact: true }).count()).toBe(manages ? 4 : 0);
    const labels = (await roomMenu(page, "r-text-lobby")).map((item) => item.label);
    expect(labels).toEqual(manages ? ["复制房间 ID", "上移", "下移", "重命名", "删除房间"] : ["复制房间 ID"]);
  });

  it.each(["owner", "member"])("shows a text room to the %s (screenshot)", async (role) => {
    const { page } = await openAs(role);
    await roomRow(page, "r-text-lobby").click();
    await page.getByText("今晚八点开黑？").waitFor();
    await page.getByText("地图.png").waitFor();
    expect(await page.locator("main header h2").textContent()).toBe("#大厅");
    await saveScreenshot(page, `lobby-text-room-${role}`);
  });

  it("draws the lobby rail with each lobby's first two characters, upper case", async () => {
    const shell = signedInShell().bridge("lobbies.list", () => ({
      lobbies: [
        lobbyAs("owner"),
        { lobby: { id: "b".repeat(32), name: "book club" }, member: { role: "member" }, rooms: [] },
        { lobby: { id: "c".repeat(32), name: "x" }, member: { role: "member" }, rooms: [] },
      ],
    }));
    const { page } = await chromium.open({ shell });
    await waitForMain(page);
    const rail = page.getByRole("navigation", { name: "大厅" });
    await rail.getByRole("button", { name: "book club" }).waitFor();
    const buttons = await rail
      .locator("button")
      .evaluateAll((list) => list.map((b) => ({ text: b.textContent, primary: b.classList.contains("btn-primary") })));
    expect(buttons).toEqual([
      { text: "周末", primary: true },
      { text: "BO", primary: false },
      { text: "X", primary: false },
      { text: "＋", primary: false },
      { text: "↗", primary: false },
    ]);
    await rail.getByRole("button", { name: "book club" }).click();
    await waitUntil(async () => (await sidebar(page).locator("header h1").textContent()) === "book club");
    await waitUntil(() => paramsOf(shell, "lobbies.members").some((p) => p.lobby_id === "b".repeat(32)));
  });
});

describe("room operations", () => {
  const text = (id: string, position: number) => ({ id, name: id, type: "text", position, vpn_namespace: "" });

  it("opens a text room by Enter on its row, and only the menu by Enter on its ⋯", async () => {
    const { page } = await openAs("owner");
    await roomRow(page, "r-text-chat").getByRole("button", { name: "房间操作" }).focus();
    await page.keyboard.press("Enter");
    await page.getByRole("menuitem").first().waitFor();
    expect(await page.locator("main header h2").textContent()).toBe("选择一个房间");
    await page.keyboard.press("Escape");
    await roomRow(page, "r-text-chat").focus();
    await page.keyboard.press("Enter");
    await waitUntil(async () => (await page.locator("main header h2").textContent()) === "#闲聊");
  });

  it("offers no move up for the first room and no move down for the last", async () => {
    const { page } = await openAs("owner", [text("r-text-lobby", 0), text("b", 1), text("c", 2)]);
    const marks = async (id: string) =>
      Object.fromEntries((await roomMenu(page, id)).map((item) => [item.label, item.disabled]));
    expect(await marks("r-text-lobby")).toMatchObject({ 上移: true, 下移: false });
    await page.keyboard.press("Escape");
    expect(await marks("b")).toMatchObject({ 上移: false, 下移: false });
    await page.keyboard.press("Escape");
    expect(await marks("c")).toMatchObject({ 上移: false, 下移: true });
  });

  it("moves a room by swapping positions with its neighbour, then reloads the lobbies", async () => {
    const { page, shell } = await openAs("owner", [text("r-text-lobby", 0), text("b", 4), text("c", 9)]);
    shell.bridge("rooms.update", () => ({ ok: true }));
    await roomMenu(page, "b");
    await page.getByRole("menuitem", { name: "下移" }).click();
    await waitForCalls(shell, "lobbies.list", 2);
    expect(paramsOf(shell, "rooms.update")).toEqual([
      { room_id: "b", position: 9 },
      { room_id: "c", position: 4 },
    ]);
  });

  it("swaps equal positions as they are, so the order stays", async () => {
    const { page, shell } = await openAs("owner", [text("r-text-lobby", 3), text("b", 3)]);
    shell.bridge("rooms.update", () => ({ ok: true }));
    expect(
      await sidebar(page)
        .locator("[data-room]")
        .evaluateAll((rows) => rows.map((r) => r.dataset.room)),
    ).toEqual(["r-text-lobby", "b"]);
    await roomMenu(page, "r-text-lobby");
    await page.getByRole("menuitem", { name: "下移" }).click();
    await waitForCalls(shell, "lobbies.list", 2);
    expect(paramsOf(shell, "rooms.update")).toEqual([
      { room_id: "r-text-lobby", position: 3 },
      { room_id: "b", position: 3 },
    ]);
  });

  it("keeps the first update when the second fails, and shows the failure", async () => {
    const { page, shell } = await openAs("owner", [text("r-text-lobby", 0), text("b", 1)]);
    shell.bridge("rooms.update", (params) => {
      if (params.room_id === "b") throw "forbidden";
      return { ok: true };
    });
    await roomMenu(page, "r-text-lobby");
    await page.getByRole("menuitem", { name: "下移" }).click();
    await waitForToast(page, "forbidden");
    expect(paramsOf(shell, "rooms.update")).toHaveLength(2);
    expect(shell.bridgeCalls("lobbies.list")).toHaveLength(1);
  });

  it("renames only to another name", async () => {
    const { page, shell } = await openAs("owner");
    shell.bridge("rooms.update", () => ({ ok: true }));
    await roomMenu(page, "r-text-chat");
    await page.getByRole("menuitem", { name: "重命名" }).click();
    expect(await page.getByRole("dialog").locator("input").inputValue()).toBe("闲聊");
    await answerDialog(page, ["  闲聊 "]);
    await roomMenu(page, "r-text-chat");
    await page.getByRole("menuitem", { name: "重命名" }).click();
    await answerDialog(page, ["灌水"]);
    await waitForCalls(shell, "rooms.update", 1);
    expect(paramsOf(shell, "rooms.update")).toEqual([{ room_id: "r-text-chat", name: "灌水" }]);
  });

  it("deletes the selected room after a confirmation and clears the centre", async () => {
    const { page, shell } = await openAs("owner");
    shell.bridge("rooms.delete", () => ({ ok: true }));
    await roomRow(page, "r-text-chat").click();
    await page.getByPlaceholder("发送到 #\u2068闲聊\u2069").waitFor();
    await roomMenu(page, "r-text-chat");
    await page.getByRole("menuitem", { name: "删除房间" }).click();
    const dialog = page.getByRole("dialog");
    expect(await dialog.locator("h3").textContent()).toBe("删除房间「闲聊」");
    expect(await dialog.locator("p").textContent()).toBe("其中的消息与文件将一并删除，无法恢复。");
    await dialog.getByRole("button", { name: "删除" }).click();
    await waitForCalls(shell, "lobbies.list", 2);
    expect(paramsOf(shell, "rooms.delete")).toEqual([{ room_id: "r-text-chat" }]);
    await waitUntil(async () => (await page.locator("main header h2").textContent()) === "选择一个房间");
  });

  it("creates a room of the chosen type, and nothing when the dialog is cancelled", async () => {
    const { page, shell } = await openAs("admin");
    shell.bridge("rooms.create", () => ({ id: "new" }));
    await sidebar(page).getByRole("button", { name: "新建语音房间" }).click();
    expect(await page.getByRole("dialog").locator("h3").textContent()).toBe("新建语音房间");
    await answerDialog(page, null);
    await sidebar(page).getByRole("button", { name: "新建文字房间" }).click();
    await answerDialog(page, ["公告"]);
    await waitForCalls(shell, "lobbies.list", 2);
    expect(paramsOf(shell, "rooms.create")).toEqual([{ lobby_id: LOBBY_ID, name: "公告", type: "text" }]);
  });

  it("creates and joins lobbies through the rail's dialogs, selecting neither", async () => {
    const { page, shell } = await openAs("owner");
    shell.bridge("lobbies.create", () => ({ id: "n" })).bridge("lobbies.join", () => ({ ok: true }));
    await page.getByRole("button", { name: "创建大厅" }).click();
    expect(await page.getByRole("dialog").locator("input").getAttribute("placeholder")).toBe("例如：周末开黑");
    await answerDialog(page, [" 读书会 "]);
    await waitForCalls(shell, "lobbies.list", 2);
    await page.getByRole("button", { name: "加入大厅" }).click();
    await answerDialog(page, ["abc ", " 123"]);
    await waitForCalls(shell, "lobbies.list", 3);
    await page.getByRole("button", { name: "加入大厅" }).click();
    await answerDialog(page, null);
    await waitForCalls(shell, "lobbies.list", 4);
    expect(paramsOf(shell, "lobbies.create")).toEqual([{ name: "读书会" }]);
    expect(paramsOf(shell, "lobbies.join")).toEqual([{ lobby_id: "abc", code: "123" }]);
    // A pasted invite is not asked about a second time.
    expect(await page.getByRole("dialog").count()).toBe(0);
    expect(paramsOf(shell, "lobbies.members").every((p) => p.lobby_id === LOBBY_ID)).toBe(true);
  });
});

describe("outside names", () => {
  const RLO = "\u202E";
  const FILE = "f-rlo";

  /** The texts holding the override that do not stand in an isolate of their own. */
  const unisolated = (page: Page) =>
    page.evaluate((rlo) => {
      const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
      const found: { text: string; isolated: boolean }[] = [];
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        if (!node.textContent?.includes(rlo)) continue;
        const bidi = getComputedStyle(node.parentElement as Element).unicodeBidi;
        found.push({ text: node.textContent, isolated: bidi === "isolate" });
      }
      return found;
    }, RLO);

  it("shows every user, lobby, room and file name isolated, so that an override turns none of its neighbours", async () => {
    const shell = signedInShell()
      .bridge("lobbies.list", () => ({
        lobbies: [
          {
            ...lobbyAs("owner"),
            lobby: { id: LOBBY_ID, name: `周${RLO}末` },
            rooms: [
              { id: "r-text-lobby", name: `大${RLO}厅`, type: "text", position: 0 },
              { id: "r-voice-1", name: `语${RLO}音`, type: "voice", position: 0, vpn_namespace: "n1" },
            ],
          },
        ],
      }))
      .bridge("auth.status", () => ({
        authenticated: true,
        profile: { user: { id: OWNER_ID, display_name: `林${RLO}晓` } },
      }))
      .bridge("profiles.lookup", (params) => ({
        profiles: (params.user_ids as string[]).map((id) => ({ id, display_name: `美${RLO}玲` })),
      }))
      .bridge("messages.list", () => ({
        messages: [
          { id: "m1", user_id: MEI_ID, content: "看附件", created_at: 1767171600, attachments: `["${FILE}"]` },
        ],
      }))
      .bridge("files.list", () => ({
        files: [{ id: FILE, filename: `x${RLO}fdp.exe`, mime_type: "application/x-msdownload", size_bytes: 10 }],
      }))
      .bridge("files.download", () => ({ saved_path: `/home/lin/Downloads/x${RLO}fdp.exe` }));
    const { page } = await chromium.open({ shell, permissions: CLIPBOARD });
    await waitForMain(page);
    await roomRow(page, "r-text-lobby").click();
    await page.getByText("看附件").waitFor();
    // The card shows the file's name as it would be saved: without the override.
    await page.getByText("xfdp.exe", { exact: true }).waitFor();
    expect(await page.getByTestId("messages").locator("bdi", { hasText: "xfdp.exe" }).count()).toBe(1);
    await waitUntil(async () => (await page.getByText(`美${RLO}玲`).count()) >= 2);
    const shown = await unisolated(page);
    expect(shown.filter((t) => !t.isolated)).toEqual([]);
    // The lobby (rail and header), both rooms, the centre title, the author,
    // the account and the members: all there.
    for (const name of [`周${RLO}`, `周${RLO}末`, `大${RLO}厅`, `语${RLO}音`, `林${RLO}晓`, `美${RLO}玲`]) {
      expect(
        shown.map((t) => t.text),
        name,
      ).toContain(name);
    }
    expect(await page.locator("form input").getAttribute("placeholder")).toBe(`发送到 #\u2068大${RLO}厅\u2069`);

    // The saved toast, and a question that names a room.
    await page.getByTestId("messages").locator("button", { hasText: "fdp.exe" }).click();
    await waitForToast(page, "已保存到 /home/lin/Downloads/");
    await roomMenu(page, "r-text-lobby");
    await page.getByRole("menuitem", { name: "删除房间" }).click();
    await page.getByRole("dialog").waitFor();
    const withToastAndDialog = await unisolated(page);
    expect(withToastAndDialog.filter((t) => !t.isolated)).toEqual([]);
    expect(withToastAndDialog.map((t) => t.text)).toEqual(
      expect.arrayContaining([`/home/lin/Downloads/x${RLO}fdp.exe`, `大${RLO}厅`]),
    );
    await page.getByRole("dialog").getByRole("button", { name: "取消" }).click();
  });
});

describe("clipboard", () => {
  it("copies the invite link exactly, then says so", async () => {
    const { page, shell } = await openAs("owner");
    await sidebar(page).getByRole("button", { name: "邀请" }).click();
    await waitForToast(page, "邀请链接已复制");
    expect(paramsOf(shell, "lobbies.invite")).toEqual([{ lobby_id: LOBBY_ID }]);
    expect(await clipboard(page)).toBe(`holvane://invite?lobby_id=${LOBBY_ID}&code=0123456789abcdef`);
    await waitForCalls(shell, "lobbies.list", 2);
  });

  it("copies a room id with its label, and says 复制失败 when the clipboard refuses", async () => {
    const { page } = await openAs("member");
    await roomMenu(page, "r-voice-1");
    await page.getByRole("menuitem", { name: "复制房间 ID" }).click();
    await waitForToast(page, "房间 ID已复制");
    expect(await clipboard(page)).toBe("r-voice-1");
    await page.evaluate(() => {
      navigator.clipboard.writeText = () => Promise.reject(new DOMException("denied", "NotAllowedError"));
    });
    await roomMenu(page, "r-voice-1");
    await page.getByRole("menuitem", { name: "复制房间 ID" }).click();
    await waitForToast(page, "复制失败");
  });

  it("copies a member's id and display name from the member menu", async () => {
    const { page } = await openAs("member");
    const member = page.getByRole("complementary", { name: "成员" }).getByText("美玲");
    await member.click({ button: "right" });
    await page.getByRole("menuitem", { name: "复制用户 ID" }).click();
    await waitForToast(page, "用户 ID已复制");
    expect(await clipboard(page)).toBe(MEI_ID);
    await member.click({ button: "right" });
    await page.getByRole("menuitem", { name: "复制显示名" }).click();
    await waitForToast(page, "显示名已复制");
    expect(await clipboard(page)).toBe("美玲");
  });
});

describe("members and voice occupants", () => {
  it("lists members online then offline with their role badges", async () => {
    const { page } = await openAs("owner");
    const column = page.getByRole("complementary", { name: "成员" });
    await column.getByText("俊杰").waitFor();
    expect(await column.locator("div.font-semibold").first().textContent()).toBe("成员 · 3");
    expect(await column.getByText("人在线").textContent()).toBe("2 人在线");
    const sections = await column.locator("section").evaluateAll((list) =>
      list.map((section) => ({
        title: section.querySelector("h3")?.textContent,
        rows: [...section.querySelectorAll("li")].map((li) =>
          [li.querySelector(".truncate")?.textContent, li.querySelector(".badge")?.textContent]
            .filter(Boolean)
            .join(" "),
        ),
      })),
    );
    expect(sections).toEqual([
      { title: "在线 — 2", rows: ["林晓 所有者", "美玲 管理员"] },
      { title: "离线 — 1", rows: ["俊杰"] },
    ]);
  });

  it("shows online occupants under their voice room, with the speaking mark from the snapshot", async () => {
    const shell = signedInShell("daemon/two-participants.json").bridge("lobbies.members", () => ({
      members: [
        { user_id: OWNER_ID, online: true, role: "owner", voice_room_id: "r-voice-1" },
        { user_id: MEI_ID, online: true, role: "admin", voice_room_id: "r-voice-1" },
        { user_id: JUN_ID, online: false, role: "member", voice_room_id: "r-voice-1" },
      ],
    }));
    const { page } = await chromium.open({ shell });
    await waitForMain(page);
    const occupants = sidebar(page).locator("[data-occupant]");
    await waitUntil(async () => (await occupants.count()) === 2);
    await page.getByLabel("正在说话").waitFor();
    const shown = await occupants.evaluateAll((list) =>
      list.map((li) => ({
        id: li.getAttribute("data-occupant"),
        speaking: !!li.querySelector("[aria-label=正在说话]"),
      })),
    );
    expect(shown).toEqual([
      { id: OWNER_ID, speaking: false },
      { id: MEI_ID, speaking: true },
    ]);
    // The joined room has its dot; the other voice room none.
    expect(await roomRow(page, "r-voice-1").getByLabel("已加入").count()).toBe(1);
    expect(await roomRow(page, "r-voice-2").getByLabel("已加入").count()).toBe(0);
    expect(await sidebar(page).getByText("后台服务在线").count()).toBe(1);
  });

  it("shows the empty lobby state with no lobby at all", async () => {
    const shell = signedInShell("daemon/unavailable.json").bridge("lobbies.list", () => ({ lobbies: [] }));
    const { page } = await chromium.open({ shell });
    await waitForMain(page);
    const bar = sidebar(page);
    await waitForCalls(shell, "presence.update", 1);
    expect(await bar.locator("header h1").textContent()).toBe("Holvane");
    expect(await bar.getByText("暂无房间").count()).toBe(2);
    expect(await bar.getByRole("button", { name: "邀请" }).count()).toBe(0);
    expect(await bar.getByText("后台服务离线").count()).toBe(1);
    const column = page.getByRole("complementary", { name: "成员" });
    expect(await column.locator("div.font-semibold").first().textContent()).toBe("成员 · 0");
    expect(await column.getByText("人在线").textContent()).toBe("0 人在线");
    expect(methods(shell)).not.toContain("lobbies.members");
  });
});
