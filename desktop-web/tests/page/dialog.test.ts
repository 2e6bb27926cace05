// Confirm and prompt dialogs, drawn by the page itself.

import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { FIXTURE_DIR, browserSuite } from "./harness";

const chromium = browserSuite(FIXTURE_DIR);

// A dialog the test leaves open: its wait ends when the page closes.
function leaveOpen(wait: Promise<unknown>): void {
  wait.catch(() => {});
}

async function open(): Promise<Page> {
  const opened = await chromium.open();
  return opened.page;
}

const renameOptions = {
  title: "重命名房间",
  confirmLabel: "保存",
  fields: [
    { name: "name", label: "房间名称", placeholder: "输入名称", initial: "  旧名 ", required: true, maxLength: 40 },
    { name: "topic", label: "话题", placeholder: "可选" },
  ],
};

describe("prompt", () => {
  it("opens focused on the first field with its text selected, and shows the fields as given", async () => {
    const page = await open();
    leaveOpen(page.evaluate((o) => window.fixture.prompt(o), renameOptions));
    const dialog = page.getByRole("dialog", { name: "重命名房间" });
    await dialog.waitFor();
    const focus = await page.evaluate(() => {
      const input = document.activeElement as HTMLInputElement;
      return { name: input.name, start: input.selectionStart, end: input.selectionEnd, length: input.value.length };
    });
    expect(focus).toEqual({ name: "name", start: 0, end: 5, length: 5 });
    const name = dialog.getByRole("group", { name: "房间名称" }).getByRole("textbox");
    expect(await name.getAttribute("maxlength")).toBe("40");
    expect(await name.getAttribute("placeholder")).toBe("输入名称");
    expect(await dialog.getByRole("group", { name: "话题" }).getByRole("textbox").inputValue()).toBe("");
  });

  it("keeps its confirm button disabled while a required field is blank, and answers trimmed texts", async () => {
    const page = await open();
    const answer = page.evaluate((o) => window.fixture.prompt(o), renameOptions);
    const dialog = page.getByRole("dialog");
    const name = dialog.getByRole("group", { name: "房间名称" }).getByRole("textbox");
    const save = dialog.getByRole("button", { name: "保存" });

    await name.fill("   ");
    expect(await save.isDisabled()).toBe(true);
    await name.press("Enter"); // submitting does nothing while the field is blank
    expect(await dialog.isVisible()).toBe(true);

    await name.fill("  a  ");
    expect(await save.isEnabled()).toBe(true);
    await dialog.getByRole("group", { name: "话题" }).getByRole("textbox").fill(" 闲聊 ");
    await name.press("Enter");
    expect(await answer).toEqual({ name: "a", topic: "闲聊" });
    await dialog.waitFor({ state: "detached" });
  });

  it.each([
    ["the cancel button", (page: Page) => page.getByRole("button", { name: "取消" }).click()],
    ["Escape", (page: Page) => page.keyboard.press("Escape")],
    ["a press on the backdrop", (page: Page) => page.mouse.click(4, 4)],
  ])("is cancelled by %s", async (_name, cancel) => {
    const page = await open();
    const answer = page.evaluate(() => window.fixture.promptText("新建大厅", { label: "名称", required: true }));
    await page.getByRole("dialog").waitFor();
    await cancel(page);
    expect(await answer).toBeNull();
    await page.getByRole("dialog").waitFor({ state: "detached" });
  });

  it("stays open for an Escape that ends an input method's composition", async () => {
    const page = await open();
    const answer = page.evaluate(() => window.fixture.promptText("新建大厅", { label: "名称" }));
    await page.getByRole("dialog").waitFor();
    await page.evaluate(() =>
      document.activeElement!.dispatchEvent(
        new KeyboardEvent("keydown", { key: "Escape", isComposing: true, bubbles: true, cancelable: true }),
      ),
    );
    // Had that Escape cancelled, the answer would be null and the field gone.
    await page.getByRole("textbox").fill("周末");
    await page.keyboard.press("Enter");
    expect(await answer).toBe("周末");
  });

  it("stays open for a press inside its box", async () => {
    const page = await open();
    leaveOpen(page.evaluate(() => window.fixture.promptText("新建大厅", { label: "名称" })));
    const dialog = page.getByRole("dialog");
    await dialog.getByText("新建大厅").click();
    expect(await dialog.isVisible()).toBe(true);
  });

  it("promptText answers the one field's trimmed text", async () => {
    const page = await open();
    const answer = page.evaluate(() => window.fixture.promptText("新建大厅", { label: "名称", required: true }));
    await page.getByRole("textbox").fill("  周末开黑 ");
    await page.getByRole("button", { name: "确定" }).click();
    expect(await answer).toBe("周末开黑");
  });
});

describe("confirm", () => {
  it("shows its message with line breaks and answers true only when confirmed", async () => {
    const page = await open();
    const options = { title: "删除房间", message: "第一行\n第二行", confirmLabel: "删除", danger: true };
    let answer = page.evaluate((o) => window.fixture.confirm(o), options);
    const dialog = page.getByRole("dialog", { name: "删除房间" });
    const message = dialog.getByText("第一行");
    expect(await message.evaluate((el) => getComputedStyle(el).whiteSpace)).toBe("pre-line");
    expect(await message.evaluate((el) => (el as HTMLElement).innerText)).toBe("第一行\n第二行");
    const confirmButton = dialog.getByRole("button", { name: "删除" });
    expect(await confirmButton.getAttribute("class")).toContain("btn-error");
    await confirmButton.click();
    expect(await answer).toBe(true);

    answer = page.evaluate(() => window.fixture.confirm({ title: "离开大厅" }));
    const plain = page.getByRole("button", { name: "确定" });
    expect(await plain.getAttribute("class")).toContain("btn-primary");
    await page.getByRole("button", { name: "取消" }).click();
    expect(await answer).toBe(false);
  });

  it("ends an open dialog's wait as cancelled when another takes its place", async () => {
    const page = await open();
    const first = page.evaluate(() => window.fixture.confirm({ title: "第一个" }));
    await page.getByRole("dialog", { name: "第一个" }).waitFor();
    const second = page.evaluate(() => window.fixture.promptText("第二个", { label: "名称" }));
    expect(await first).toBe(false);
    await page.getByRole("dialog", { name: "第二个" }).waitFor();
    expect(await page.getByRole("dialog").count()).toBe(1);
    await page.getByRole("textbox").fill("x");
    await page.keyboard.press("Enter");
    expect(await second).toBe("x");
  });
});
