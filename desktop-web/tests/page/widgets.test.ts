// The small widgets as drawn in the page theme.

import { describe, expect, it } from "vitest";
import { FIXTURE_DIR, saveScreenshot, browserSuite } from "./harness";

const chromium = browserSuite(FIXTURE_DIR);

describe("widgets", () => {
  it("draw avatars, empty state, spinner, tooltip, icon button and modal header", async () => {
    const { page } = await chromium.open({ viewport: { width: 920, height: 620 } });

    const avatars = await page.locator(".avatar").evaluateAll((nodes) =>
      nodes.map((node) => {
        const square = node.firstElementChild as HTMLElement;
        return { text: square.innerText, size: square.getBoundingClientRect().width, cls: node.className };
      }),
    );
    expect(avatars.map((a) => [a.text, a.size])).toEqual([
      ["李", 28],
      ["韩", 36],
      ["?", 48],
      ["<", 36],
    ]);
    expect(avatars[0].cls).toContain("avatar-online");
    expect(avatars[1].cls).toContain("avatar-offline");
    expect(avatars[2].cls).not.toMatch(/avatar-(online|offline)/);

    // Texts from users are text: nothing in them becomes an element.
    expect(await page.locator("#name-text").innerText()).toBe("<img src=x>昵称");
    expect(await page.locator("#name-text img").count()).toBe(0);

    const icon = page.getByRole("button", { name: "最小化" });
    expect(await icon.getAttribute("type")).toBe("button");
    expect(await icon.locator("xpath=..").getAttribute("data-tip")).toBe("最小化");
    await icon.click();
    await page.getByRole("button", { name: "关闭" }).click();
    expect(await page.evaluate(() => [...window.fixture.log])).toEqual(["icon-click", "header-close"]);

    const eyebrow = page.getByText("设置", { exact: true });
    expect(await eyebrow.evaluate((el) => getComputedStyle(el).textTransform)).toBe("uppercase");
    expect(await page.getByText("正在载入大厅").isVisible()).toBe(true);
    expect(await page.getByText("发送第一条消息，开始聊天吧").isVisible()).toBe(true);
    await saveScreenshot(page, "widgets");
  });

  it("draw a prompt dialog over a dimmed page", async () => {
    const { page } = await chromium.open({ viewport: { width: 920, height: 620 } });
    page
      .evaluate(() =>
        window.fixture.prompt({
          title: "创建大厅",
          fields: [{ name: "name", label: "大厅名称", placeholder: "例如：周末开黑", required: true }],
        }),
      )
      .catch(() => {});
    await page.getByRole("dialog").waitFor();
    await saveScreenshot(page, "prompt");
  });
});
