// The transient notice: where it shows, how it is announced, how long it stays.

import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { FIXTURE_DIR, browserSuite } from "./harness";

const chromium = browserSuite(FIXTURE_DIR);

const START = new Date("2026-01-05T09:00:00Z").getTime();

/** The fixture with the page's clock under the test's control. */
async function openWithClock(): Promise<Page> {
  const opened = await chromium.open({ beforeLoad: (context) => context.clock.install({ time: START }) });
  await opened.page.clock.pauseAt(START + 60_000);
  return opened.page;
}

const toast = (page: Page, message: string, tone: string) =>
  page.evaluate(([m, t]) => window.fixture.toast(m, t as "success"), [message, tone] as const);

const shown = (page: Page) => page.locator(".toast .alert").count();

describe("toast", () => {
  it.each([
    ["error", "alert", 6000],
    ["success", "status", 4000],
    ["warning", "status", 4000],
    ["info", "status", 4000],
  ])("a toast of tone %s is announced as %s and goes after %i ms", async (tone, role, lifetime) => {
    const page = await openWithClock();
    await toast(page, "操作失败：daemon unavailable", tone);
    const alert = page.getByRole(role as "alert" | "status");
    expect(await alert.textContent()).toContain("操作失败：daemon unavailable");
    expect(await alert.getAttribute("class")).toContain(`alert-${tone}`);
    await page.clock.runFor(lifetime - 1);
    expect(await shown(page)).toBe(1);
    await page.clock.runFor(1);
    await alert.waitFor({ state: "detached" });
  });

  it("gives a newer toast its own full time, also with the same message", async () => {
    const page = await openWithClock();
    await toast(page, "邀请链接已复制", "success");
    await page.clock.runFor(3000);
    await toast(page, "邀请链接已复制", "success");
    await page.clock.runFor(3999);
    expect(await shown(page)).toBe(1);
    await page.clock.runFor(1);
    await page.locator(".toast").waitFor({ state: "detached" });
  });

  it("closes at once with its close button", async () => {
    const page = await openWithClock();
    await toast(page, "已保存", "success");
    await page.getByRole("button", { name: "关闭提示" }).click();
    await page.locator(".toast").waitFor({ state: "detached" });
  });

  it("sits top right below the title bar and the headers, above everything, wraps within 384 px, and shows markup as text", async () => {
    const { page } = await chromium.open({ viewport: { width: 1280, height: 800 } });
    const message = "<b>粗体</b> " + "很长的提示文字".repeat(20);
    await toast(page, message, "info");
    const alert = page.getByRole("status");
    expect(await alert.textContent()).toContain("<b>粗体</b>");
    expect(await page.locator(".toast b").count()).toBe(0);
    const text = await alert.locator("span").boundingBox();
    const box = await alert.boundingBox();
    expect(text!.width).toBeLessThanOrEqual(384);
    expect(text!.height).toBeGreaterThan(40); // wrapped onto several lines
    expect(1280 - (box!.x + box!.width)).toBeLessThan(40);
    // Below the title bar (40 px, the window controls at its right) and the
    // member column's header (64 px) under it.
    expect(box!.y).toBeGreaterThanOrEqual(40 + 64);
    expect(box!.y).toBeLessThan(40 + 64 + 16);
    expect(await page.locator(".toast").evaluate((el) => getComputedStyle(el).zIndex)).toBe("100");
  });
});
