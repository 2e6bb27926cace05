// The small widgets as drawn in the page theme.

import { describe, expect, it } from "vitest";
import { decodePng, luma } from "../desktop/png";
import { FIXTURE_DIR, saveScreenshot, browserSuite, waitUntil } from "./harness";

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
    // Points well outside the centred box, at the corners and the edges' middles.
    const outside: Array<[number, number]> = [
      [12, 12],
      [907, 12],
      [12, 607],
      [907, 607],
      [12, 310],
      [907, 310],
    ];
    const brightness = async () => {
      const picture = decodePng(await page.screenshot());
      return outside.map(([x, y]) => luma(picture.rgb(x, y)));
    };
    const before = await brightness();
    // Nothing there is black already, which no dimming could darken.
    expect(Math.min(...before)).toBeGreaterThan(4);
    page
      .evaluate(() =>
        window.fixture.prompt({
          title: "创建大厅",
          fields: [{ name: "name", label: "大厅名称", placeholder: "例如：周末开黑", required: true }],
        }),
      )
      .catch(() => {});
    await page.getByRole("dialog").waitFor();
    // The backdrop fades in: every point darker by at least a fifth.
    await waitUntil(async () => (await brightness()).every((after, i) => after <= before[i] * 0.8), 10_000);
    await saveScreenshot(page, "prompt");
  });
});
