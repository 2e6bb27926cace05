// The title bar in Chromium against the fake shell: the drag region and the
// window buttons, and the update indicator through a whole update (check at
// start, download with its percentage, ready, install and restart), a
// failure and its retry.

import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { DIST_DIR, FakeShell, browserSuite, saveScreenshot, waitUntil } from "./harness";
import { Gate } from "./scenes";

const chromium = browserSuite(DIST_DIR);

const VERSION = "0.1.0-beta.11";

function signedOutShell(): FakeShell {
  return new FakeShell()
    .bridge("auth.status", () => ({ authenticated: false }))
    .bridge("auth.begin", () => ({ google_url: "https://accounts.example/g", github_url: "https://github.example/x" }))
    .bridge("network.leave", () => null)
    .bridge("presence.leave", () => null);
}

/** A download that the test lets go, after progress notices on the page's channel. */
function heldDownload(shell: FakeShell) {
  const gate = new Gate();
  shell.answer("updater.download", async () => {
    await gate.wait();
    return { rid: 2 };
  });
  const channel = () => shell.callsOf("updater.download")[0]?.channel;
  return {
    gate,
    notice: (page: Page, payload: Record<string, unknown>) =>
      shell.notify(page, "updater.download_progress", { channel: channel(), ...payload }),
    started: () => shell.callsOf("updater.download").length > 0,
  };
}

const bar = (page: Page) => page.getByTestId("title-bar");

describe("title bar", () => {
  it("is 40 px high with the drag region and the three window buttons", async () => {
    const shell = signedOutShell();
    const { page } = await chromium.open({ shell });
    await bar(page).getByText("HOLVANE").waitFor();
    const box = await bar(page).boundingBox();
    expect(box?.height).toBe(40);
    expect(box?.width).toBe(1280);

    await bar(page).getByRole("button", { name: "最小化" }).click();
    await bar(page).getByRole("button", { name: "最大化或还原" }).click();
    await bar(page).getByRole("button", { name: "关闭" }).click();
    await waitUntil(() => shell.callsOf("window.close").length === 1);
    expect(shell.callsOf("window.minimize")).toHaveLength(1);
    expect(shell.callsOf("window.toggle_maximize")).toHaveLength(1);

    const text = bar(page).getByText("HOLVANE");
    await text.hover();
    await page.mouse.down();
    await page.mouse.up();
    await waitUntil(() => shell.callsOf("window.start_dragging").length === 1);
    await text.dblclick();
    await waitUntil(() => shell.callsOf("window.toggle_maximize").length === 2);
    // The drag region's text cannot be selected.
    expect(await bar(page).evaluate((e) => getComputedStyle(e).userSelect)).toBe("none");
  });

  it("shows nothing when no update is found", async () => {
    const shell = signedOutShell().answer("updater.check", () => null);
    const { page } = await chromium.open({ shell });
    await waitUntil(() => shell.callsOf("updater.check").length === 1);
    await page.getByRole("button", { name: "发送 Magic Link" }).waitFor();
    expect(await bar(page).innerText()).not.toContain("更新");
  });

  it("downloads a found update at start, shows the percentage, then installs and restarts on a click", async () => {
    const shell = signedOutShell().answer("updater.check", () => ({ rid: 1, version: VERSION }));
    const download = heldDownload(shell);
    const { page } = await chromium.open({ shell });
    await waitUntil(download.started);
    await bar(page).getByText("下载更新", { exact: true }).waitFor();
    await download.notice(page, { event: "started" });
    await download.notice(page, { event: "progress", chunk_length: 333 });
    // No size reported: no percentage.
    await bar(page).getByText("下载更新", { exact: true }).waitFor();
    await download.notice(page, { event: "started", content_length: 1000 });
    await download.notice(page, { event: "progress", chunk_length: 333 });
    await bar(page).getByText("下载更新 33%").waitFor();
    expect(await bar(page).locator("[data-tip]", { hasText: "下载更新" }).getAttribute("data-tip")).toBe(
      `Holvane ${VERSION} 正在后台下载`,
    );
    await saveScreenshot(page, "title-bar-downloading");

    await download.notice(page, { event: "progress", chunk_length: 667 });
    await download.notice(page, { event: "finished" });
    download.gate.open();
    const ready = bar(page).getByRole("button", { name: `更新 ${VERSION}` });
    await ready.waitFor();
    const readyTip = bar(page).locator("[data-tip]", { has: page.getByRole("button", { name: `更新 ${VERSION}` }) });
    expect(await readyTip.getAttribute("data-tip")).toBe("已下载并验证，点击立即安装");
    await saveScreenshot(page, "title-bar-ready");

    const restart = new Gate();
    shell.answer("process.restart", () => restart.wait());
    await ready.click();
    await bar(page).getByText("正在安装").waitFor();
    await waitUntil(() => shell.callsOf("process.restart").length === 1);
    expect(shell.callsOf("updater.install")).toEqual([{ rid: 1, bytes_rid: 2 }]);
  });

  it("shows a failed download as 更新失败 and retries from scratch on a click", async () => {
    let checks = 0;
    const shell = signedOutShell()
      .answer("updater.check", () => (++checks === 1 ? { rid: 1, version: VERSION } : null))
      .answer("updater.download", () => {
        throw "update signature verification failed: the signature does not match the file";
      });
    const { page } = await chromium.open({ shell });
    const failed = bar(page).getByRole("button", { name: "更新失败" });
    await failed.waitFor();
    const failedTip = bar(page).locator("[data-tip]", { has: page.getByRole("button", { name: "更新失败" }) });
    expect(await failedTip.getAttribute("data-tip")).toBe("自动更新失败，点击重试");
    await saveScreenshot(page, "title-bar-error");
    await failed.click();
    await waitUntil(() => shell.callsOf("updater.check").length === 2);
    await waitUntil(async () => !(await bar(page).innerText()).includes("更新"));
  });

  it("says 更新安装失败 when the installation started from the bar fails, and keeps the update for a retry", async () => {
    const shell = signedOutShell()
      .answer("updater.check", () => ({ rid: 1, version: VERSION }))
      .answer("updater.download", () => ({ rid: 2 }))
      .answer("updater.install", () => {
        throw "install update: rename /opt/holvane/holvane-desktop: permission denied";
      });
    const { page } = await chromium.open({ shell });
    await bar(page)
      .getByRole("button", { name: `更新 ${VERSION}` })
      .click();
    await page.getByText("更新安装失败").waitFor();
    const failed = bar(page).getByRole("button", { name: "更新失败" });
    await failed.waitFor();
    expect(shell.callsOf("process.restart")).toHaveLength(0);
    await failed.click();
    await waitUntil(() => shell.callsOf("resource.release").length === 2);
    expect(shell.callsOf("resource.release")).toEqual([{ rid: 1 }, { rid: 2 }]);
  });
});
