// The diagnostics dialog in Chromium against the fake shell: the stats, the
// round trip to the daemon, the peers with the forced relay, the transport
// counters and the account's devices with revocation.

import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import type { Snapshot } from "../../src/lib/daemon";
import { DIST_DIR, type FakeShell, browserSuite, saveScreenshot, waitUntil } from "./harness";
import {
  Gate,
  fixtureResult,
  paramsOf,
  pausedClock,
  signedInShell,
  waitForCalls,
  waitForMain,
  waitForToast,
} from "./scenes";

const chromium = browserSuite(DIST_DIR);

const MEI_KEY = "Zb4Xc6Vd8Nf0Mg2Lh4Kj6Hk8Gl0Fm2Dn4Sp6Aq8Wr0=";
const JUN_KEY = "Ua1Sb3Tc5Rd7Qe9Pf1Og3Nh5Mi7Lj9Kk1Jl3Im5Hn7=";
const TWO = fixtureResult<Snapshot>("daemon/two-participants.json", "daemon.snapshot");

const diagnostics = (page: Page) => page.getByRole("dialog", { name: "连接诊断" });
const stats = (page: Page) => diagnostics(page).locator(".stats .stat").allInnerTexts();
const peersCard = (page: Page) => diagnostics(page).getByRole("region", { name: "Peer" });
const peerRow = (page: Page, key: string) => diagnostics(page).locator(`[data-peer="${key}"]`);
const devicesCard = (page: Page) => diagnostics(page).getByRole("region", { name: "已注册设备" });
const deviceRow = (page: Page, id: string) => diagnostics(page).locator(`[data-device="${id}"]`);
const pingButton = (page: Page) => diagnostics(page).getByRole("button", { name: "后台响应" });

/** The main screen on the paused clock (the fixtures' devices were last used as seen then), and the dialog through the settings. */
async function openDiagnostics(shell: FakeShell) {
  const opened = await chromium.open({ shell, ...pausedClock });
  const { page } = opened;
  await waitForMain(page);
  await waitForCalls(shell, "daemon.snapshot", 1);
  await page.getByRole("button", { name: "设置" }).click();
  await page.getByRole("button", { name: "连接诊断" }).click();
  await diagnostics(page).waitFor();
  return opened;
}

describe("on the two-participant state", () => {
  it("shows the stats, the peers, the counters and the devices (screenshot)", async () => {
    const shell = signedInShell("daemon/two-participants.json");
    const { page } = await openDiagnostics(shell);
    await deviceRow(page, "d-5a7c").waitFor();
    expect(await stats(page)).toEqual([
      "后台服务\n在线",
      "VPN\n直连\n100.96.0.7",
      "路径切换\n3",
      "本机设备\n已注册\nmQ3kR7vT…9qR0s=",
    ]);
    expect(await peersCard(page).locator("h3").textContent()).toBe("Peer 2");
    const mei = peerRow(page, MEI_KEY);
    expect(await mei.locator(".font-bold").textContent()).toBe("美玲");
    expect(await mei.locator(".badge").allTextContents()).toEqual(["direct"]);
    expect(await mei.locator(".badge").getAttribute("class")).toContain("badge-success");
    expect(await mei.locator(".text-xs > *").allInnerTexts()).toEqual(["100.96.0.8", "40ms", "切换 2", "ice"]);
    expect(await mei.locator('[data-tip="ICE endpoint"]').count()).toBe(1);
    expect(await peerRow(page, JUN_KEY).locator(".text-xs > *").allInnerTexts()).toEqual([
      "100.96.0.9",
      "81ms",
      "切换 1",
      "ice",
    ]);
    expect(
      await diagnostics(page).getByRole("region", { name: "传输统计" }).locator(".font-mono").allTextContents(),
    ).toEqual(["MTU 1280", "ICE ↑18230 ↓17944", "ICE 丢弃 2", "DERP ↑412 ↓398", "DERP 丢弃 0", "ICE 错误 0"]);
    // This device, one used 90 s ago, one never used; the revoked one is not listed.
    const rows = devicesCard(page).locator("li");
    expect(await rows.evaluateAll((list) => list.map((row) => row.getAttribute("data-device")))).toEqual([
      "d-5a7c",
      "d-8e21",
      "d-3f90",
    ]);
    expect(await rows.locator(".font-mono").allTextContents()).toEqual([
      "mQ3kR7vT…9qR0s= · 6 秒前",
      "Kp7Lq9Mr…1Xc3Y= · 1 分钟前",
      "Hd4Ie6Jf…8Uq0V= · —",
    ]);
    expect(await deviceRow(page, "d-5a7c").locator(".font-bold").first().textContent()).toBe("lin-desktop");
    expect(await deviceRow(page, "d-5a7c").getByText("本机").count()).toBe(1);
    expect(await deviceRow(page, "d-3f90").locator(".font-bold").first().textContent()).toBe("Hd4Ie6Jf…8Uq0V=");
    expect(await devicesCard(page).getByText("本机").count()).toBe(1);
    await saveScreenshot(page, "diagnostics-two-participants");
    await devicesCard(page).scrollIntoViewIfNeeded();
    await saveScreenshot(page, "diagnostics-two-participants-devices");
  });

  it("closes by its close button and by a press on the backdrop", async () => {
    const { page } = await openDiagnostics(signedInShell("daemon/two-participants.json"));
    await diagnostics(page).locator(".stats").click();
    expect(await diagnostics(page).count()).toBe(1);
    await page.mouse.click(10, 10);
    await waitUntil(async () => (await diagnostics(page).count()) === 0);
    await page.getByRole("button", { name: "设置" }).click();
    await page.getByRole("button", { name: "连接诊断" }).click();
    await diagnostics(page).getByRole("button", { name: "关闭" }).click();
    await waitUntil(async () => (await diagnostics(page).count()) === 0);
  });
});

describe("the round trip to the daemon", () => {
  it.each([
    [0, "<1ms"],
    [0.4, "<1ms"],
    [12, "12ms"],
  ])("shows an rtt_ms of %s as %s, and is disabled while it runs", async (rtt, shown) => {
    const gate = new Gate();
    const shell = signedInShell("daemon/two-participants.json").bridge("diagnostics.ping", async () => {
      await gate.wait();
      return { ok: true, rtt_ms: rtt };
    });
    const { page } = await openDiagnostics(shell);
    await pingButton(page).click();
    await waitForCalls(shell, "diagnostics.ping", 1);
    expect(await pingButton(page).isDisabled()).toBe(true);
    expect(await pingButton(page).locator(".loading").count()).toBe(1);
    gate.open();
    await waitUntil(async () => (await pingButton(page).textContent()) === `后台响应 · ${shown}`);
    expect(await pingButton(page).isDisabled()).toBe(false);
    expect(
      await diagnostics(page).locator('[data-tip="检测桌面应用与本机后台服务的连接，不代表 Peer 网络延迟"]').count(),
    ).toBe(1);
  });

  it("clears the figure and shows the failure's text", async () => {
    let fail = false;
    const shell = signedInShell("daemon/two-participants.json").bridge("diagnostics.ping", () => {
      if (fail) throw "daemon unavailable";
      return { ok: true, rtt_ms: 3 };
    });
    const { page } = await openDiagnostics(shell);
    await pingButton(page).click();
    await waitUntil(async () => (await pingButton(page).textContent()) === "后台响应 · 3ms");
    fail = true;
    await pingButton(page).click();
    await waitForToast(page, "daemon unavailable");
    expect(await pingButton(page).textContent()).toBe("后台响应");
  });
});

describe("forcing a peer onto the relay", () => {
  // 美玲 on the relay, 俊杰 through 美玲 (next hop), a third peer direct and flapping with an error.
  const MIXED: Snapshot = {
    ...TWO,
    peers: [
      { ...TWO.peers![0], direct: false, path: "derp", endpoint: undefined, latency_ms: 0 },
      { ...TWO.peers![1], direct: false, path: "next-hop", endpoint: undefined, next_hop: MEI_KEY },
      {
        public_key: "Qw1Er3Ty5Ui7Op9As1Df3Gh5Jk7Lz9Xc1Vb3Nm5Qw7E=",
        name: "guest-pc",
        ip4: "",
        ip6: "",
        direct: true,
        path: "direct",
        endpoint: "ice",
        latency_ms: 0,
        last_seen_secs: 0,
        last_error: "ice: connectivity check timed out",
        path_transitions: 0,
        path_dwell_secs: 2,
        flapping: true,
      },
    ],
  };
  const forceButton = (page: Page, key: string) => peerRow(page, key).getByRole("button");

  it("is offered off the relay only, and sends the peer's key with the page's reason", async () => {
    const gate = new Gate();
    const shell = signedInShell("daemon/two-participants.json")
      .bridge("daemon.snapshot", () => MIXED)
      .bridge("diagnostics.force_derp", async () => {
        await gate.wait();
        return { ok: true };
      });
    const { page } = await openDiagnostics(shell);
    const guest = "Qw1Er3Ty5Ui7Op9As1Df3Gh5Jk7Lz9Xc1Vb3Nm5Qw7E=";
    await peerRow(page, guest).waitFor();
    expect(await forceButton(page, MEI_KEY).isDisabled()).toBe(true);
    expect(await forceButton(page, JUN_KEY).isDisabled()).toBe(false);
    expect(await forceButton(page, guest).isDisabled()).toBe(false);
    // The rows' words: raw path badges, the next hop, the flap mark, the error as a tip.
    expect(await peerRow(page, MEI_KEY).locator(".badge").allTextContents()).toEqual(["derp"]);
    expect(await peerRow(page, JUN_KEY).locator(".text-xs > *").allInnerTexts()).toEqual([
      "100.96.0.9",
      "81ms",
      "切换 1",
      "→ Zb4Xc6Vd…q8Wr0=",
    ]);
    expect(await peerRow(page, JUN_KEY).locator('[data-tip="下一跳"]').count()).toBe(1);
    expect(await peerRow(page, guest).locator(".font-bold").textContent()).toBe("Qw1Er3Ty…5Qw7E=");
    expect(await peerRow(page, guest).locator(".badge").allTextContents()).toEqual(["direct", "⚠"]);
    expect(await peerRow(page, guest).locator('[data-tip="路径抖动"]').count()).toBe(1);
    expect(await peerRow(page, guest).locator(".text-xs > *").allInnerTexts()).toEqual(["切换 0", "ice", "错误"]);
    expect(await peerRow(page, guest).locator('[data-tip="ice: connectivity check timed out"]').count()).toBe(1);

    await forceButton(page, JUN_KEY).click();
    await waitForCalls(shell, "diagnostics.force_derp", 1);
    expect(paramsOf(shell, "diagnostics.force_derp")).toEqual([{ public_key: JUN_KEY, reason: "desktop-diagnostic" }]);
    expect(await forceButton(page, JUN_KEY).isDisabled()).toBe(true);
    expect(await forceButton(page, JUN_KEY).locator(".loading").count()).toBe(1);
    expect(await forceButton(page, guest).isDisabled()).toBe(false);
    gate.open();
    await waitUntil(async () => (await forceButton(page, JUN_KEY).textContent()) === "强制中继");
    expect(await forceButton(page, JUN_KEY).isDisabled()).toBe(false);
  });

  it("shows a refusal's text", async () => {
    const shell = signedInShell("daemon/two-participants.json").bridge("diagnostics.force_derp", () => {
      throw "force-derp: peer has no relay";
    });
    const { page } = await openDiagnostics(shell);
    await forceButton(page, MEI_KEY).click();
    await waitForToast(page, "force-derp: peer has no relay");
    expect(await forceButton(page, MEI_KEY).isDisabled()).toBe(false);
  });
});

describe("devices", () => {
  it("keeps this device's 吊销 disabled, and revokes another after a confirmation, then lists anew", async () => {
    let revoked = false;
    const shell = signedInShell("daemon/two-participants.json");
    const list = fixtureResult<{ devices: { id: string; revoked_at: unknown }[] }>(
      "account/signed-in.json",
      "devices.list",
    );
    shell
      .bridge("devices.list", () => ({
        devices: list.devices.map((d) => (revoked && d.id === "d-8e21" ? { ...d, revoked_at: 1768471201 } : d)),
      }))
      .bridge("devices.revoke", () => {
        revoked = true;
        return { ok: true };
      });
    const { page } = await openDiagnostics(shell);
    await deviceRow(page, "d-5a7c").waitFor();
    expect(await deviceRow(page, "d-5a7c").getByRole("button", { name: "吊销" }).isDisabled()).toBe(true);

    // Cancelled: nothing is sent.
    await deviceRow(page, "d-8e21").getByRole("button", { name: "吊销" }).click();
    const confirm = page.getByRole("dialog", { name: "吊销设备「lin-laptop」" });
    await confirm.waitFor();
    expect(await confirm.getByText("该设备将需要重新登录。").count()).toBe(1);
    expect(await confirm.getByRole("button", { name: "吊销" }).getAttribute("class")).toContain("btn-error");
    await confirm.getByRole("button", { name: "取消" }).click();
    expect(shell.bridgeCalls("devices.revoke")).toEqual([]);
    // The diagnostics stay open under the question.
    expect(await diagnostics(page).count()).toBe(1);

    await deviceRow(page, "d-8e21").getByRole("button", { name: "吊销" }).click();
    await confirm.getByRole("button", { name: "吊销" }).click();
    await waitForCalls(shell, "devices.list", 2);
    expect(paramsOf(shell, "devices.revoke")).toEqual([{ id: "d-8e21" }]);
    await waitUntil(async () => (await deviceRow(page, "d-8e21").count()) === 0);
    expect(await diagnostics(page).count()).toBe(1);
  });

  it("names a device without a name by its id in the question", async () => {
    const { page } = await openDiagnostics(signedInShell("daemon/two-participants.json"));
    await deviceRow(page, "d-3f90").getByRole("button", { name: "吊销" }).click();
    await page.getByRole("dialog", { name: "吊销设备「d-3f90」" }).waitFor();
  });

  it("shows a failed revocation's text", async () => {
    const shell = signedInShell("daemon/two-participants.json").bridge("devices.revoke", () => {
      throw "Forbidden";
    });
    const { page } = await openDiagnostics(shell);
    await deviceRow(page, "d-8e21").getByRole("button", { name: "吊销" }).click();
    await page.getByRole("dialog", { name: "吊销设备「lin-laptop」" }).getByRole("button", { name: "吊销" }).click();
    await waitForToast(page, "Forbidden");
    expect(shell.bridgeCalls("devices.list")).toHaveLength(1);
  });

  it("keeps a failed list's alert through later reloads, and says 暂无设备", async () => {
    const shell = signedInShell("daemon/two-participants.json").bridge("devices.list", () => {
      throw "service unavailable";
    });
    const { page } = await openDiagnostics(shell);
    const alert = devicesCard(page).getByRole("alert");
    await alert.waitFor();
    expect(await alert.textContent()).toBe("service unavailable");
    expect(await devicesCard(page).getByText("暂无设备").count()).toBe(1);
  });

  it.each([
    ["only revoked devices", { devices: [{ id: "d-1", name: "old", public_key: "k", revoked_at: 1767100000 }] }],
    ["no list at all", {}],
  ])("says 暂无设备 for %s", async (_name, answer) => {
    const { page } = await openDiagnostics(
      signedInShell("daemon/two-participants.json").bridge("devices.list", () => answer),
    );
    await devicesCard(page).getByText("暂无设备").waitFor();
    expect(await devicesCard(page).locator("li").count()).toBe(0);
  });

  it("shows 载入设备… until the list comes", async () => {
    const gate = new Gate();
    const shell = signedInShell("daemon/two-participants.json").bridge("devices.list", async () => {
      await gate.wait();
      return fixtureResult("account/signed-in.json", "devices.list");
    });
    const { page } = await openDiagnostics(shell);
    await devicesCard(page).getByText("载入设备…").waitFor();
    gate.open();
    await deviceRow(page, "d-5a7c").waitFor();
    expect(await devicesCard(page).getByText("载入设备…").count()).toBe(0);
  });
});

describe("while the daemon cannot be reached", () => {
  it("shows 离线, 未连接 and —, no peers, no counters, and marks no device as this one", async () => {
    const shell = signedInShell("daemon/unavailable.json");
    const { page } = await openDiagnostics(shell);
    await deviceRow(page, "d-5a7c").waitFor();
    await waitForCalls(shell, "daemon.profile", 1);
    expect(await stats(page)).toEqual(["后台服务\n离线", "VPN\n未连接\n—", "路径切换\n0", "本机设备\n…\n—"]);
    expect(await peersCard(page).getByText("暂无已连接 Peer").count()).toBe(1);
    expect(await peersCard(page).locator("h3").textContent()).toBe("Peer 0");
    expect(await diagnostics(page).getByRole("region", { name: "传输统计" }).count()).toBe(0);
    expect(await devicesCard(page).getByText("本机").count()).toBe(0);
    expect(await deviceRow(page, "d-5a7c").getByRole("button", { name: "吊销" }).isDisabled()).toBe(false);
    await saveScreenshot(page, "diagnostics-daemon-unavailable");
  });

  it("an older daemon's snapshot: no counters card, no peers", async () => {
    const { page } = await openDiagnostics(signedInShell("daemon/no-transport.json"));
    await deviceRow(page, "d-5a7c").waitFor();
    expect(await stats(page)).toEqual([
      "后台服务\n在线",
      "VPN\n等待成员\n100.96.0.7",
      "路径切换\n0",
      "本机设备\n已注册\nmQ3kR7vT…9qR0s=",
    ]);
    expect(await diagnostics(page).getByRole("region", { name: "传输统计" }).count()).toBe(0);
    expect(await peersCard(page).getByText("暂无已连接 Peer").count()).toBe(1);
  });

  it("a status with an empty address shows an empty line, not —", async () => {
    const snapshot = fixtureResult<Snapshot>("daemon/vpn-down.json", "daemon.snapshot");
    const { page } = await openDiagnostics(signedInShell("daemon/vpn-down.json"));
    expect(snapshot.status?.ip4).toBe("");
    const description = diagnostics(page).locator(".stats .stat").nth(1).locator(".stat-desc");
    expect(await description.count()).toBe(1);
    expect(await description.textContent()).toBe("");
  });
});
