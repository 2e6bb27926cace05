// The context menu: kept inside the window, and closed by everything that
// moves the user's attention elsewhere.

import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { FIXTURE_DIR, browserSuite } from "./harness";

const chromium = browserSuite(FIXTURE_DIR);

const VIEWPORT = { width: 1024, height: 700 };
const ITEMS = [{ label: "复制用户 ID" }, { label: "移出大厅", danger: true }, { label: "禁用项", disabled: true }];

async function openMenu(x: number, y: number): Promise<Page> {
  const { page } = await chromium.open({ viewport: VIEWPORT });
  await page.evaluate(([mx, my, items]) => window.fixture.menu(mx, my, items), [x, y, ITEMS] as const);
  await page.getByRole("menu").waitFor();
  return page;
}

const menuBox = async (page: Page) => (await page.getByRole("menu").boundingBox())!;
const log = (page: Page) => page.evaluate(() => [...window.fixture.log]);

describe("context menu", () => {
  it("opens where asked when it fits, 192 px wide", async () => {
    const page = await openMenu(100, 120);
    expect(await menuBox(page)).toMatchObject({ x: 100, y: 120, width: 192 });
  });

  it("opened 10 px from the right edge is drawn with its right edge 8 px inside the window", async () => {
    const page = await openMenu(VIEWPORT.width - 10, 200);
    const box = await menuBox(page);
    expect(box.x + box.width).toBe(VIEWPORT.width - 8);
    expect(box.y).toBe(200);
  });

  it("opened in the bottom right corner stays 8 px inside both edges", async () => {
    const page = await openMenu(VIEWPORT.width - 2, VIEWPORT.height - 2);
    const box = await menuBox(page);
    expect([box.x + box.width, box.y + box.height]).toEqual([VIEWPORT.width - 8, VIEWPORT.height - 8]);
  });

  it("runs the chosen item and then closes; a disabled item cannot be chosen", async () => {
    const page = await openMenu(100, 100);
    const disabled = page.getByRole("menuitem", { name: "禁用项" });
    expect(await disabled.isDisabled()).toBe(true);
    expect(await page.getByRole("menuitem", { name: "移出大厅" }).getAttribute("class")).toContain("text-error");
    await page.getByRole("menuitem", { name: "复制用户 ID" }).click();
    expect(await log(page)).toEqual(["select:复制用户 ID", "close"]);
    await page.getByRole("menu").waitFor({ state: "detached" });
  });

  it("stays open for a press inside the menu", async () => {
    const page = await openMenu(100, 100);
    const box = await menuBox(page);
    await page.mouse.move(box.x + 3, box.y + 3);
    await page.mouse.down();
    await page.mouse.up();
    expect(await log(page)).toEqual([]);
  });

  it.each([
    ["Escape", (page: Page) => page.keyboard.press("Escape")],
    ["a press outside the menu", (page: Page) => page.mouse.click(600, 500)],
    ["a resize of the window", (page: Page) => page.setViewportSize({ width: 1000, height: 680 })],
    [
      "a scroll of a region inside the page",
      (page: Page) => page.evaluate(() => document.getElementById("scroller")!.scrollTo(0, 50)),
    ],
  ])("closes on %s", async (_name, act) => {
    const page = await openMenu(100, 100);
    await act(page);
    await page.getByRole("menu").waitFor({ state: "detached" });
    expect(await log(page)).toContain("close");
  });

  it("closes on a right-click on its layer and keeps the browser's own menu away", async () => {
    const page = await openMenu(100, 100);
    const prevented = await page.evaluate(() => {
      const layer = document.querySelector('[role="menu"]')!.parentElement!;
      const event = new MouseEvent("contextmenu", {
        bubbles: true,
        cancelable: true,
        clientX: 600,
        clientY: 500,
        button: 2,
      });
      layer.dispatchEvent(event);
      return event.defaultPrevented;
    });
    expect(prevented).toBe(true);
    await page.getByRole("menu").waitFor({ state: "detached" });
  });
});
