// The text room in Chromium: polling and paging, the scroll rule, sending
// text and attachments, attachment details, downloads and deletion.

import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { DIST_DIR, type FakeShell, browserSuite, saveScreenshot, waitUntil } from "./harness";
import {
  Gate,
  MEI_ID,
  OWNER_ID,
  lobbyAs,
  methods,
  paramsOf,
  roomRow,
  signedInShell,
  waitForCalls,
  waitForMain,
  waitForToast,
  pausedClock,
} from "./scenes";

const chromium = browserSuite(DIST_DIR);
const ROOM = "r-text-lobby";

interface Message {
  id: string;
  room_id: string;
  user_id: string;
  content: string;
  created_at: number;
  attachments: string;
}

/** Messages 1..n of the room, one a minute, by 美玲 (ids m-0001 ...). */
function makeMessages(n: number, from = 1): Message[] {
  return Array.from({ length: n }, (_, i) => {
    const number = from + i;
    return {
      id: `m-${String(number).padStart(4, "0")}`,
      room_id: ROOM,
      user_id: MEI_ID,
      content: `消息 ${number}`,
      created_at: 1767171600 + 60 * number,
      attachments: "",
    };
  });
}

/** A messages.list answer over `all`: the newest 50, or the 50 before `before`. */
function pageOf(all: Message[], params: Record<string, unknown>) {
  const end = params.before ? all.findIndex((m) => m.id === params.before) : all.length;
  return { messages: all.slice(Math.max(0, end - 50), Math.max(0, end)) };
}

async function openRoom(
  shell: FakeShell,
  options: { role?: string; clock?: boolean; viewport?: { width: number; height: number } } = {},
) {
  shell.bridge("lobbies.list", () => ({ lobbies: [lobbyAs(options.role ?? "member")] }));
  const opened = await chromium.open({ shell, viewport: options.viewport, ...(options.clock ? pausedClock : {}) });
  await waitForMain(opened.page);
  await roomRow(opened.page, ROOM).click();
  await opened.page.getByPlaceholder("发送到 #\u2068大厅\u2069").waitFor();
  return opened;
}

const olderButton = (page: Page) => page.getByRole("button", { name: "加载更早的消息" });
const shownIDs = (page: Page) =>
  page.locator("[data-message]").evaluateAll((list) => list.map((m) => m.getAttribute("data-message")));
const composer = (page: Page) => page.locator("form input");
const sendButton = (page: Page) => page.locator("form button[type=submit]");

describe("messages and paging", () => {
  it.each([
    [0, false],
    [49, false],
    [50, true],
  ])("with %i messages the button for older ones is shown: %s", async (count, shown) => {
    const all = makeMessages(count);
    const shell = signedInShell().bridge("messages.list", (params) => pageOf(all, params));
    const { page } = await openRoom(shell);
    if (count === 0) await page.getByText("暂无消息").waitFor();
    else await page.getByText(`消息 ${count}`).waitFor();
    expect(await olderButton(page).count()).toBe(shown ? 1 : 0);
    expect(paramsOf(shell, "messages.list")[0]).toEqual({ room_id: ROOM, limit: 50 });
  });

  it("pages back through 120 messages until an empty page removes the button", async () => {
    const all = makeMessages(120);
    const shell = signedInShell().bridge("messages.list", (params) => pageOf(all, params));
    // The last older page asked for (a poll every 3 s may come after it).
    const lastOlder = () =>
      paramsOf(shell, "messages.list")
        .filter((p) => "before" in p)
        .at(-1);
    const { page } = await openRoom(shell);
    await page.getByText("消息 120").waitFor();
    expect((await shownIDs(page))[0]).toBe("m-0071");
    for (const [before, first] of [
      ["m-0071", "m-0021"],
      ["m-0021", "m-0001"],
    ]) {
      await olderButton(page).click();
      await waitUntil(async () => (await shownIDs(page))[0] === first);
      expect(lastOlder()).toEqual({ room_id: ROOM, before, limit: 50 });
    }
    // The short page of 20 keeps the button; only an empty one removes it.
    expect(await olderButton(page).count()).toBe(1);
    await olderButton(page).click();
    await waitUntil(async () => (await olderButton(page).count()) === 0);
    expect(lastOlder()).toEqual({ room_id: ROOM, before: "m-0001", limit: 50 });
    expect(await shownIDs(page)).toHaveLength(120);
  });

  it("polls every 3 s, adding only new messages and keeping the shown version of a known one", async () => {
    let answer = makeMessages(2);
    const shell = signedInShell().bridge("messages.list", () => ({ messages: answer }));
    const { page } = await openRoom(shell, { clock: true });
    await page.getByText("消息 2").waitFor();
    answer = [{ ...makeMessages(1)[0], content: "改过的内容" }, ...makeMessages(2, 2)];
    await page.clock.runFor(3000);
    await page.getByText("消息 3").waitFor();
    expect(await shownIDs(page)).toEqual(["m-0001", "m-0002", "m-0003"]);
    expect(await page.getByText("改过的内容").count()).toBe(0);
  });

  it("shows the room empty when the first poll fails, and a later one fills it", async () => {
    let fail = true;
    const shell = signedInShell().bridge("messages.list", () => {
      if (fail) throw "service unavailable";
      return { messages: makeMessages(1) };
    });
    const { page } = await openRoom(shell, { clock: true });
    await page.getByText("暂无消息").waitFor();
    expect(await page.locator(".toast").count()).toBe(0);
    fail = false;
    await page.clock.runFor(3000);
    await page.getByText("消息 1").waitFor();
  });

  it("follows new messages near the end, and stays put when scrolled up", async () => {
    let count = 50;
    const shell = signedInShell().bridge("messages.list", () => ({ messages: makeMessages(count) }));
    const { page } = await openRoom(shell, { clock: true });
    await page.getByText("消息 50").waitFor();
    const area = page.getByTestId("messages");
    const fromEnd = () => area.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight);
    expect(await fromEnd()).toBeLessThan(1);

    count = 51;
    await page.clock.runFor(3000);
    await page.getByText("消息 51").waitFor();
    expect(await fromEnd()).toBeLessThan(1);

    await area.evaluate((el) => {
      el.scrollTop = el.scrollHeight - el.clientHeight - 200;
      el.dispatchEvent(new Event("scroll"));
    });
    const top = await area.evaluate((el) => el.scrollTop);
    count = 52;
    await page.clock.runFor(3000);
    await page.getByText("消息 52").waitFor();
    expect(await area.evaluate((el) => el.scrollTop)).toBe(top);
  });

  it("reads a message whose content is no text as one without text, and the room stays", async () => {
    const [first, second] = makeMessages(2);
    const shell = signedInShell().bridge("messages.list", () => ({
      messages: [{ ...first, content: { text: "hostile" } }, second, { id: 7, content: "no id" }],
    }));
    const { page } = await openRoom(shell);
    await page.getByText("消息 2").waitFor();
    expect(await shownIDs(page)).toEqual([first.id, second.id]);
    expect(await page.locator(`[data-message="${first.id}"] .chat-bubble`).textContent()).toBe("");
    expect(await page.getByRole("button", { name: "关闭", exact: true }).count()).toBe(1);
    expect(await page.locator("[data-view-failed]").count()).toBe(0);
  });

  it("shows a message's text as text, never as markup", async () => {
    const evil = "<img src=x onerror=alert(1)>";
    const shell = signedInShell().bridge("messages.list", () => ({
      messages: [{ ...makeMessages(1)[0], content: evil }],
    }));
    const opened = await openRoom(shell);
    await opened.page.getByText(evil).waitFor();
    expect(await opened.page.getByTestId("messages").locator("img").count()).toBe(0);
    expect(opened.errors).toEqual([]);
  });
});

describe("sending", () => {
  it("cannot send blank text; sends text trimmed and clears the field", async () => {
    const shell = signedInShell();
    const { page } = await openRoom(shell);
    await composer(page).fill("   ");
    expect(await sendButton(page).isEnabled()).toBe(false);
    await composer(page).press("Enter");
    await composer(page).fill("  你好  ");
    await composer(page).press("Enter");
    await waitForCalls(shell, "messages.send", 1);
    expect(paramsOf(shell, "messages.send")).toEqual([{ room_id: ROOM, content: "你好" }]);
    await waitUntil(async () => (await composer(page).inputValue()) === "");
    await waitUntil(() => shell.bridgeCalls("messages.list").length >= 2);
  });

  it("keeps the text when sending fails", async () => {
    const shell = signedInShell().bridge("messages.send", () => {
      throw "rate limited";
    });
    const { page } = await openRoom(shell);
    await composer(page).fill("稍后再试");
    await sendButton(page).click();
    await waitForToast(page, "rate limited");
    expect(await composer(page).inputValue()).toBe("稍后再试");
    expect(await sendButton(page).isEnabled()).toBe(true);
  });

  it("uploads the chosen file, then sends it with the field's text, then polls", async () => {
    const shell = signedInShell()
      .answer("dialog.open_file", () => "/home/lin/地图 v2.png")
      .bridge("files.upload", () => ({ file_id: "f-new", filename: "地图 v2.png", size_bytes: 10 }));
    const { page } = await openRoom(shell);
    await composer(page).fill(" 看这个 ");
    await page.getByRole("button", { name: "上传附件" }).click();
    await waitForToast(page, "已发送附件 地图 v2.png");
    const after = shell.calls
      .slice(shell.calls.findIndex((call) => call.command === "dialog.open_file"))
      .map((call) => (call.command === "bridge_call" ? String(call.args.method) : call.command))
      .filter((name) => !["daemon.snapshot", "presence.update", "lobbies.members", "files.list"].includes(name));
    expect(after).toEqual(["dialog.open_file", "files.upload", "messages.send", "messages.list"]);
    expect(paramsOf(shell, "files.upload")).toEqual([{ room_id: ROOM, path: "/home/lin/地图 v2.png" }]);
    expect(paramsOf(shell, "messages.send")).toEqual([{ room_id: ROOM, content: "看这个", attachments: ["f-new"] }]);
    expect(await composer(page).inputValue()).toBe("");
  });

  it("does nothing when the file dialog is cancelled, and shows a dialog that cannot open", async () => {
    let cancel = true;
    const shell = signedInShell().answer("dialog.open_file", () => {
      if (cancel) return null;
      throw "dialog.open_file not allowed";
    });
    const { page } = await openRoom(shell);
    await page.getByRole("button", { name: "上传附件" }).click();
    await waitUntil(() => shell.callsOf("dialog.open_file").length === 1);
    cancel = false;
    await page.getByRole("button", { name: "上传附件" }).click();
    await waitForToast(page, "dialog.open_file not allowed");
    expect(methods(shell)).not.toContain("files.upload");
    expect(methods(shell)).not.toContain("messages.send");
  });

  it("keeps the text when the upload fails", async () => {
    const shell = signedInShell()
      .answer("dialog.open_file", () => "/tmp/big.iso")
      .bridge("files.upload", () => {
        throw "upload failed (413)";
      });
    const { page } = await openRoom(shell);
    await composer(page).fill("说明");
    await page.getByRole("button", { name: "上传附件" }).click();
    await waitForToast(page, "upload failed (413)");
    expect(await composer(page).inputValue()).toBe("说明");
    expect(methods(shell)).not.toContain("messages.send");
  });
});

describe("a text over the limit", () => {
  const count = (page: Page) => page.locator("form [data-count]");
  /** Puts `text` into the composer as a paste does: inserted where the caret is, as one edit. */
  const paste = async (page: Page, text: string) => {
    await composer(page).focus();
    await page.keyboard.insertText(text);
  };

  it.each<[string, string, string | null]>([
    ["below the count's threshold", "字".repeat(3599), null],
    ["near the limit", "字".repeat(3600), "3600/4000"],
    ["at the limit, blanks around it not counted", `  ${"a".repeat(4000)}\t `, "4000/4000"],
    ["at the limit in characters that take two UTF-16 units", "😀".repeat(4000), "4000/4000"],
  ])("%s: all of it is kept and sent", async (_name, text, shown) => {
    const shell = signedInShell();
    const { page } = await openRoom(shell);
    await paste(page, text);
    expect(await composer(page).inputValue()).toBe(text);
    expect(shown === null ? await count(page).count() : await count(page).textContent()).toBe(shown ?? 0);
    if (shown) expect(await count(page).getAttribute("class")).not.toContain("text-error");
    await sendButton(page).click();
    await waitForCalls(shell, "messages.send", 1);
    expect(paramsOf(shell, "messages.send")).toEqual([{ room_id: ROOM, content: text.trim() }]);
  });

  it("keeps a pasted text over the limit whole, shows its count and refuses to send it until it fits", async () => {
    const shell = signedInShell().answer("dialog.open_file", () => "/home/lin/地图.png");
    // The window at its smallest: the count still fits beside the field.
    const { page } = await openRoom(shell, { viewport: { width: 920, height: 620 } });
    const text = "长".repeat(4100);
    await paste(page, text);
    expect(await composer(page).inputValue()).toBe(text);
    expect(await count(page).textContent()).toBe("4100/4000");
    expect(await count(page).getAttribute("class")).toContain("text-error");
    expect(await composer(page).getAttribute("aria-invalid")).toBe("true");
    const [form, field, shown, send] = await Promise.all(
      [page.locator("main form"), composer(page), count(page), sendButton(page)].map((l) => l.boundingBox()),
    );
    expect(shown!.x).toBeGreaterThanOrEqual(field!.x + field!.width);
    expect(send!.x).toBeGreaterThanOrEqual(shown!.x + shown!.width);
    expect(send!.x + send!.width).toBeLessThanOrEqual(form!.x + form!.width);
    await saveScreenshot(page, "composer-over-limit");
    // Enter, the send button and an attachment, which carries the text too:
    // each refused with the reason, nothing sent, nothing uploaded.
    for (const send of [
      () => composer(page).press("Enter"),
      () => sendButton(page).click(),
      () => page.getByRole("button", { name: "上传附件" }).click(),
    ]) {
      const dismiss = page.getByRole("button", { name: "关闭提示" });
      if ((await dismiss.count()) > 0) {
        await dismiss.click();
        await dismiss.waitFor({ state: "detached" });
      }
      await send();
      await waitForToast(page, "消息不能超过 4000 字");
    }
    expect(shell.bridgeCalls("messages.send")).toEqual([]);
    expect(shell.callsOf("dialog.open_file")).toEqual([]);
    expect(await composer(page).inputValue()).toBe(text);

    // Cut down to the limit: sent whole.
    await composer(page).evaluate((input: HTMLInputElement) => {
      input.focus();
      input.setSelectionRange(4000, 4100);
    });
    await page.keyboard.press("Backspace");
    expect(await count(page).textContent()).toBe("4000/4000");
    expect(await composer(page).getAttribute("aria-invalid")).toBeNull();
    await composer(page).press("Enter");
    await waitForCalls(shell, "messages.send", 1);
    expect(paramsOf(shell, "messages.send")).toEqual([{ room_id: ROOM, content: "长".repeat(4000) }]);
  });
});

describe("attachments", () => {
  const withAttachment = (attachments: string) => ({ messages: [{ ...makeMessages(1)[0], attachments }] });

  it("shows known files with name and size, unknown ones generically, and downloads either", async () => {
    const shell = signedInShell()
      .bridge("messages.list", () => withAttachment('["f-0001", 7, "", "f-gone"]'))
      .bridge("files.download", (params) => ({ saved_path: `/home/lin/Downloads/${String(params.filename)}` }));
    const { page } = await openRoom(shell);
    await page.getByText("地图.png").waitFor();
    const cards = page.getByTestId("messages").locator("[data-tip]:has(> button)");
    expect(await cards.evaluateAll((list) => list.map((c) => [c.getAttribute("data-tip"), c.textContent]))).toEqual([
      ["image/png", "📎地图.png471 KB"],
      ["下载附件", "📎附件点击下载"],
    ]);
    await cards.nth(0).locator("button").click();
    await waitForToast(page, "已保存到 /home/lin/Downloads/地图.png");
    await cards.nth(1).locator("button").click();
    await waitForToast(page, "已保存到 /home/lin/Downloads/f-gone");
    expect(paramsOf(shell, "files.download")).toEqual([
      { room_id: ROOM, file_id: "f-0001", filename: "地图.png" },
      { room_id: ROOM, file_id: "f-gone", filename: "f-gone" },
    ]);
  });

  it("asks for file details only while some are unknown", async () => {
    const shell = signedInShell().bridge("messages.list", () => withAttachment('["f-0001"]'));
    const { page } = await openRoom(shell, { clock: true });
    await page.getByText("地图.png").waitFor();
    expect(paramsOf(shell, "files.list")).toEqual([{ room_id: ROOM }]);
    await page.clock.runFor(3000);
    await waitForCalls(shell, "messages.list", 2);
    expect(shell.bridgeCalls("files.list")).toHaveLength(1);
  });

  it("drops a late files.list answer of a room that was left", async () => {
    const held = new Gate();
    const shell = signedInShell()
      .bridge("messages.list", () => withAttachment('["f-0001"]'))
      .bridge("files.list", async (params) => {
        if (params.room_id === ROOM) {
          await held.wait();
          return { files: [{ id: "f-0001", filename: "旧房间的文件.txt", mime_type: "text/plain", size_bytes: 1 }] };
        }
        return { files: [{ id: "f-0001", filename: "闲聊的文件.png", mime_type: "image/png", size_bytes: 2048 }] };
      });
    const { page } = await openRoom(shell);
    await waitForCalls(shell, "files.list", 1);
    await roomRow(page, "r-text-chat").click();
    await page.getByText("闲聊的文件.png").waitFor();
    held.open();
    await waitUntil(() => shell.bridgeCalls("files.list").length === 2);
    // One round trip through the page after the late answer was handed over.
    await page.evaluate(() => new Promise((done) => setTimeout(done, 100)));
    expect(await page.getByText("旧房间的文件.txt").count()).toBe(0);
    expect(await page.getByText("闲聊的文件.png").count()).toBe(1);
  });
});

describe("deleting", () => {
  const long = "长".repeat(130);

  it("offers deletion of the user's own messages only, unless the user moderates", async () => {
    const messages = [{ ...makeMessages(1)[0] }, { ...makeMessages(1, 2)[0], user_id: OWNER_ID, content: "我的消息" }];
    for (const [role, deletable] of [
      ["member", 1],
      ["admin", 2],
    ] as const) {
      const shell = signedInShell().bridge("messages.list", () => ({ messages }));
      const { page } = await openRoom(shell, { role });
      await page.getByText("我的消息").waitFor();
      expect(await page.getByTestId("messages").getByRole("button", { name: "删除消息" }).count()).toBe(deletable);
      await page.getByText("消息 1").click({ button: "right" });
      const labels = await page.getByRole("menuitem").allTextContents();
      expect(labels).toEqual(role === "member" ? ["复制文本", "复制消息 ID"] : ["复制文本", "复制消息 ID", "删除消息"]);
      await page.keyboard.press("Escape");
    }
  });

  it("asks first, quoting the first 120 characters, and removes the message at once", async () => {
    const shell = signedInShell().bridge("messages.list", () => ({
      messages: [{ ...makeMessages(1)[0], user_id: OWNER_ID, content: long }, ...makeMessages(1, 2)],
    }));
    const { page } = await openRoom(shell);
    await page.getByText("消息 2").waitFor();
    const remove = page.locator('[data-message="m-0001"]').getByRole("button", { name: "删除消息" });
    await remove.click();
    const dialog = page.getByRole("dialog");
    expect(await dialog.locator("h3").textContent()).toBe("删除这条消息？");
    expect(await dialog.locator("p").textContent()).toBe("长".repeat(120));
    await dialog.getByRole("button", { name: "取消" }).click();
    expect(methods(shell)).not.toContain("messages.delete");
    await remove.click();
    await dialog.getByRole("button", { name: "删除" }).click();
    await waitUntil(async () => (await shownIDs(page)).length === 1);
    expect(paramsOf(shell, "messages.delete")).toEqual([{ room_id: ROOM, message_id: "m-0001" }]);
  });

  it("keeps the message when the deletion is refused", async () => {
    const shell = signedInShell()
      .bridge("messages.list", () => ({ messages: [{ ...makeMessages(1)[0], user_id: OWNER_ID }] }))
      .bridge("messages.delete", () => {
        throw "forbidden";
      });
    const { page } = await openRoom(shell);
    await page.getByRole("button", { name: "删除消息" }).click();
    await page.getByRole("dialog").getByRole("button", { name: "删除" }).click();
    await waitForToast(page, "forbidden");
    expect(await shownIDs(page)).toEqual(["m-0001"]);
  });
});
