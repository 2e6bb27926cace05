// The settings dialog in Chromium against the fake shell: the voice
// preferences (stored, then sent), the audio devices, the display name, the
// VPN's state and disconnect, the way to the diagnostics, and sign-out.

import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { MEMBER_POLL_MS } from "../../src/constants";
import type { Snapshot } from "../../src/lib/daemon";
import { DIST_DIR, type FakeShell, browserSuite, saveScreenshot, waitUntil } from "./harness";
import {
  JUN_ID,
  MEI_ID,
  SIGNED_IN,
  fixtureResult,
  methods,
  paramsOf,
  PREFS_KEY,
  pausedClockWithPrefs,
  signedInShell,
  waitForCalls,
  waitForMain,
  waitForToast,
} from "./scenes";

const chromium = browserSuite(DIST_DIR);

const settings = (page: Page) => page.getByRole("dialog", { name: "设置" });
const cardOf = (page: Page, title: string) => settings(page).getByRole("region", { name: title });
const storedPrefs = (page: Page) => page.evaluate((key) => localStorage.getItem(key), PREFS_KEY);

/** Opens the main screen (on the paused clock, so no poll mixes in) and the settings from the sidebar. */
async function openSettings(shell: FakeShell, prefs?: unknown) {
  const opened = await chromium.open({ shell, ...pausedClockWithPrefs(prefs) });
  const { page } = opened;
  await waitForMain(page);
  await waitForCalls(shell, "daemon.snapshot", 1);
  await page.getByRole("button", { name: "设置" }).click();
  await settings(page).waitFor();
  return opened;
}

/** The methods asked for after `before` calls, the polls left out. */
const after = (shell: FakeShell, before: number) =>
  methods(shell)
    .slice(before)
    .filter((m) => !["presence.update", "lobbies.members", "profiles.lookup"].includes(m));

describe("voice card", () => {
  it("stores the mode and threshold first, then sends them with the stored hangover, then refreshes", async () => {
    const shell = signedInShell("daemon/two-participants.json");
    const { page } = await openSettings(shell, { mode: "open_mic", threshold_dbfs: -30, hangover_ms: 800 });
    const voice = cardOf(page, "语音");
    expect(await voice.locator("select").inputValue()).toBe("open_mic");
    expect(await voice.locator("[data-threshold]").textContent()).toBe("-30 dBFS");
    await voice.locator("select").selectOption({ label: "按键说话" });
    await voice.getByRole("slider", { name: "激活阈值" }).fill("-52");
    expect(await voice.locator("[data-threshold]").textContent()).toBe("-52 dBFS");
    const before = methods(shell).length;
    await voice.getByRole("button", { name: "应用" }).click();
    await waitForToast(page, "语音设置已应用");
    expect(after(shell, before)).toEqual(["voice.input_mode", "daemon.snapshot"]);
    expect(paramsOf(shell, "voice.input_mode")).toEqual([
      { mode: "push_to_talk", threshold_dbfs: -52, hangover_ms: 800 },
    ]);
    expect(JSON.parse((await storedPrefs(page))!)).toEqual({
      mode: "push_to_talk",
      threshold_dbfs: -52,
      hangover_ms: 800,
    });
  });

  it("keeps the preferences stored when the daemon refuses them, and shows why", async () => {
    const shell = signedInShell("daemon/two-participants.json").bridge("voice.input_mode", () => {
      throw "voice-input-mode: daemon rejected voice-input-mode";
    });
    const { page } = await openSettings(shell);
    const voice = cardOf(page, "语音");
    await voice.locator("select").selectOption("push_to_talk");
    const before = methods(shell).length;
    await voice.getByRole("button", { name: "应用" }).click();
    await waitForToast(page, "voice-input-mode: daemon rejected voice-input-mode");
    expect(after(shell, before)).toEqual(["voice.input_mode"]);
    expect(JSON.parse((await storedPrefs(page))!)).toEqual({
      mode: "push_to_talk",
      threshold_dbfs: -45,
      hangover_ms: 300,
    });
    // The next join uses them.
    await settings(page).getByRole("button", { name: "关闭" }).click();
    await page.locator('[data-room="r-voice-2"]').click();
    await waitForCalls(shell, "voice.join_network", 1);
    expect(paramsOf(shell, "voice.join_network")[0]).toMatchObject({ mode: "push_to_talk", threshold_dbfs: -45 });
  });

  it.each([
    ["nothing stored", undefined, "-45"],
    ["a stored threshold below the range", { threshold_dbfs: -80 }, "-60"],
    ["a stored threshold above the range", { threshold_dbfs: -3 }, "-20"],
  ])("starts the slider inside -60..-20 with %s", async (_name, prefs, shown) => {
    const { page } = await openSettings(signedInShell(), prefs);
    const slider = cardOf(page, "语音").getByRole("slider", { name: "激活阈值" });
    expect(await slider.evaluate((s: HTMLInputElement) => [s.min, s.max, s.step, s.value])).toEqual([
      "-60",
      "-20",
      "1",
      shown,
    ]);
    expect(await cardOf(page, "语音").locator("[data-threshold]").textContent()).toBe(`${shown} dBFS`);
  });
});

describe("audio devices card", () => {
  const device = (id: string, name: string, isDefault = false) => ({ id, name, is_default: isDefault });
  const selects = (page: Page) => cardOf(page, "音频设备").locator("select");

  it("preselects the defaults and switches to the chosen pair", async () => {
    const shell = signedInShell("daemon/two-participants.json");
    const { page } = await openSettings(shell);
    await selects(page).first().waitFor();
    expect(await selects(page).evaluateAll((list) => list.map((s) => (s as HTMLSelectElement).value))).toEqual([
      "alsa_input.usb-mic",
      "alsa_output.pci-analog",
    ]);
    expect(await selects(page).nth(1).locator("option").allTextContents()).toEqual(["USB 耳机", "内置扬声器（默认）"]);
    await selects(page).nth(1).selectOption("alsa_output.usb-headset");
    const before = methods(shell).length;
    await cardOf(page, "音频设备").getByRole("button", { name: "切换设备" }).click();
    await waitForToast(page, "音频设备已切换");
    expect(paramsOf(shell, "voice.set_devices")).toEqual([
      { capture_id: "alsa_input.usb-mic", playback_id: "alsa_output.usb-headset" },
    ]);
    // The snapshot is not asked for again.
    expect(after(shell, before)).toEqual(["voice.set_devices"]);
  });

  it("starts a list without a default with an empty choice, sent as such", async () => {
    const shell = signedInShell().bridge("voice.devices", () => ({
      capture: [device("mic-a", "麦克风 A"), device("mic-b", "麦克风 B")],
      playback: [device("spk", "扬声器", true)],
    }));
    const { page } = await openSettings(shell);
    await selects(page).first().waitFor();
    // The empty choice shows as one, and the first device can still be picked.
    expect(await selects(page).first().inputValue()).toBe("");
    expect(await selects(page).first().locator("option").allTextContents()).toEqual(["", "麦克风 A", "麦克风 B"]);
    await cardOf(page, "音频设备").getByRole("button", { name: "切换设备" }).click();
    await waitForCalls(shell, "voice.set_devices", 1);
    await selects(page).first().selectOption("mic-a");
    await cardOf(page, "音频设备").getByRole("button", { name: "切换设备" }).click();
    await waitForCalls(shell, "voice.set_devices", 2);
    expect(paramsOf(shell, "voice.set_devices")).toEqual([
      { capture_id: "", playback_id: "spk" },
      { capture_id: "mic-a", playback_id: "spk" },
    ]);
  });

  it.each([
    ["no devices at all: the warning, no selects", { capture: [], playback: [] }, "未检测到可用的音频设备。", 0],
    ["no playback device: both selects", { capture: [device("mic", "麦克风", true)], playback: [] }, null, 2],
    ["lists left out: the warning", {}, "未检测到可用的音频设备。", 0],
  ])("%s", async (_name, answer, warning, selectCount) => {
    const { page } = await openSettings(signedInShell().bridge("voice.devices", () => answer));
    const alert = cardOf(page, "音频设备").getByRole("alert");
    if (warning) {
      await alert.waitFor();
      expect(await alert.textContent()).toBe(warning);
      expect(await alert.getAttribute("class")).toContain("alert-warning");
    } else {
      await selects(page).first().waitFor();
      expect(await alert.count()).toBe(0);
    }
    expect(await selects(page).count()).toBe(selectCount);
  });

  it("shows a failed device list's text inside the card, without selects or the warning", async () => {
    const { page } = await openSettings(signedInShell("daemon/unavailable.json"));
    const alert = cardOf(page, "音频设备").getByRole("alert");
    await alert.waitFor();
    expect(await alert.textContent()).toBe("daemon unavailable");
    expect(await alert.getAttribute("class")).toContain("alert-error");
    expect(await selects(page).count()).toBe(0);
    expect(await cardOf(page, "音频设备").getByRole("button").count()).toBe(0);
  });

  it("asks for the devices anew at each opening", async () => {
    const shell = signedInShell();
    const { page } = await openSettings(shell);
    await waitForCalls(shell, "voice.devices", 1);
    await settings(page).getByRole("button", { name: "关闭" }).click();
    await page.getByRole("button", { name: "设置" }).click();
    await waitForCalls(shell, "voice.devices", 2);
  });
});

describe("account card", () => {
  const nameInput = (page: Page) => cardOf(page, "账号").getByRole("textbox", { name: "显示名" });
  const saveButton = (page: Page) => cardOf(page, "账号").getByRole("button", { name: "保存" });

  it.each([
    ["the current name", "林晓", true],
    ["the current name with blanks around it", "  林晓 ", true],
    ["blanks only", "   ", true],
    ["nothing", "", true],
    ["a new name", "晓", false],
  ])("keeps 保存 disabled for %s: %s", async (_name, text, disabled) => {
    const { page } = await openSettings(signedInShell());
    expect(await nameInput(page).inputValue()).toBe("林晓");
    await nameInput(page).fill(text);
    expect(await saveButton(page).isDisabled()).toBe(disabled);
  });

  it("takes 64 characters and cuts the 65th", async () => {
    const { page } = await openSettings(signedInShell());
    await nameInput(page).fill("");
    await nameInput(page).pressSequentially("名".repeat(65));
    expect(await nameInput(page).inputValue()).toBe("名".repeat(64));
  });

  it("saves the trimmed name, then checks the sign-in anew, and keeps the field as edited", async () => {
    let name = "林晓";
    const shell = signedInShell()
      .bridge("profile.update", (params) => {
        name = String(params.display_name);
        return { id: SIGNED_IN.profile.user.id, display_name: name };
      })
      .bridge("auth.status", () => ({
        ...SIGNED_IN,
        profile: { user: { ...SIGNED_IN.profile.user, display_name: name } },
      }));
    const { page } = await openSettings(shell);
    await nameInput(page).fill("  晓晓 ");
    const before = methods(shell).length;
    await saveButton(page).click();
    await waitForToast(page, "显示名已更新");
    expect(after(shell, before)).toEqual(["profile.update", "auth.status"]);
    expect(paramsOf(shell, "profile.update")).toEqual([{ display_name: "晓晓" }]);
    expect(await nameInput(page).inputValue()).toBe("  晓晓 ");
    // The name from the new sign-in state is the current one now.
    await waitUntil(() => saveButton(page).isDisabled());
    expect(await page.locator("aside footer .font-bold").textContent()).toBe("晓晓");
  });

  it("shows the user's new name everywhere at once, and another member's with the next member load", async () => {
    const names: Record<string, string> = { [SIGNED_IN.profile.user.id]: "林晓", [MEI_ID]: "美玲", [JUN_ID]: "俊杰" };
    const shell = signedInShell()
      .bridge("profile.update", (params) => {
        names[SIGNED_IN.profile.user.id] = String(params.display_name);
        return { id: SIGNED_IN.profile.user.id, display_name: params.display_name };
      })
      .bridge("auth.status", () => ({
        ...SIGNED_IN,
        profile: { user: { ...SIGNED_IN.profile.user, display_name: names[SIGNED_IN.profile.user.id] } },
      }))
      .bridge("profiles.lookup", (params) => ({
        profiles: (params.user_ids as string[])
          .filter((id) => id in names)
          .map((id) => ({ id, display_name: names[id] })),
      }))
      .bridge("lobbies.members", () => ({
        members: [
          { user_id: SIGNED_IN.profile.user.id, online: true, role: "owner", voice_room_id: "r-voice-1" },
          { user_id: MEI_ID, online: true, role: "admin", voice_room_id: "r-voice-1" },
        ],
      }));
    const { page } = await chromium.open({
      shell,
      permissions: ["clipboard-read", "clipboard-write"],
      ...pausedClockWithPrefs(),
    });
    await waitForMain(page);
    await page.locator('[data-room="r-text-lobby"]').click();
    const members = page.getByRole("complementary", { name: "成员" });
    const shown = () =>
      page.evaluate(() => ({
        members: [...document.querySelectorAll('aside[aria-label="成员"] li .truncate')].map((e) => e.textContent),
        occupants: [...document.querySelectorAll("[data-occupant] bdi")].map((e) => e.textContent),
        authors: [...document.querySelectorAll("[data-message] .chat-header > span")].map((e) => e.textContent),
      }));
    await page.getByText("今晚八点开黑？").waitFor();
    await members.getByText("美玲", { exact: true }).waitFor();
    await page.locator('[data-message="m-0004"] .chat-header', { hasText: "俊杰" }).waitFor();
    expect(await shown()).toEqual({
      members: ["林晓", "美玲"],
      occupants: ["林晓", "美玲"],
      authors: ["美玲", "林晓", "美玲", "俊杰", "林晓"],
    });

    await page.getByRole("button", { name: "设置" }).click();
    await nameInput(page).fill("晓晓");
    await saveButton(page).click();
    await waitForToast(page, "显示名已更新");
    await page.getByRole("button", { name: "关闭提示" }).click();
    await settings(page).getByRole("button", { name: "关闭" }).click();
    expect(await shown()).toEqual({
      members: ["晓晓", "美玲"],
      occupants: ["晓晓", "美玲"],
      authors: ["美玲", "晓晓", "美玲", "俊杰", "晓晓"],
    });
    await members.getByText("晓晓", { exact: true }).click({ button: "right" });
    await page.getByRole("menuitem", { name: "复制显示名" }).click();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe("晓晓");

    // Another member's rename shows once the members are loaded again.
    names[MEI_ID] = "美美";
    await page.clock.runFor(MEMBER_POLL_MS);
    await members.getByText("美美", { exact: true }).waitFor();
    expect(await shown()).toEqual({
      members: ["晓晓", "美美"],
      occupants: ["晓晓", "美美"],
      authors: ["美美", "晓晓", "美美", "俊杰", "晓晓"],
    });
  });

  it("shows a refused name change", async () => {
    const shell = signedInShell().bridge("profile.update", () => {
      throw "display name too long";
    });
    const { page } = await openSettings(shell);
    await nameInput(page).fill("新名字");
    await saveButton(page).click();
    await waitForToast(page, "display name too long");
    expect(shell.bridgeCalls("auth.status")).toHaveLength(1);
  });
});

describe("network card", () => {
  const NOT_JOINED = fixtureResult<Snapshot>("daemon/vpn-down.json", "daemon.snapshot");
  const TWO = fixtureResult<Snapshot>("daemon/two-participants.json", "daemon.snapshot");
  const network = (page: Page) => cardOf(page, "网络");
  const stats = (page: Page) => network(page).locator(".stat").allInnerTexts();

  it("follows the live snapshot: stats, address, and 断开 VPN only while the VPN is up", async () => {
    const current = { value: TWO };
    const shell = signedInShell("daemon/two-participants.json")
      .bridge("daemon.snapshot", () => current.value)
      .bridge("network.disconnect", () => {
        current.value = NOT_JOINED;
        return { ok: true };
      });
    const { page } = await openSettings(shell);
    expect(await stats(page)).toEqual(["后台服务\n在线", "VPN\n已连接", "Peer\n2"]);
    expect(await network(page).locator(".badge").textContent()).toBe("100.96.0.7");
    expect(await network(page).getByRole("alert").count()).toBe(0);
    await saveScreenshot(page, "settings-two-participants");
    await network(page).scrollIntoViewIfNeeded();
    await saveScreenshot(page, "settings-two-participants-network");

    // A poll alone takes the button away and brings it back.
    current.value = NOT_JOINED;
    await page.clock.runFor(1000);
    await waitUntil(async () => (await network(page).getByRole("button", { name: "断开 VPN" }).count()) === 0);
    expect(await stats(page)).toEqual(["后台服务\n在线", "VPN\n未连接", "Peer\n0"]);
    expect(await network(page).locator(".badge").count()).toBe(0);
    current.value = TWO;
    await page.clock.runFor(1000);
    await network(page).getByRole("button", { name: "断开 VPN" }).waitFor();

    const before = methods(shell).length;
    await network(page).getByRole("button", { name: "断开 VPN" }).click();
    await waitForToast(page, "VPN 已断开");
    expect(after(shell, before)).toEqual(["network.disconnect", "daemon.snapshot"]);
    expect(shell.bridgeCalls("network.disconnect")[0].params).toEqual({});
    await waitUntil(async () => (await network(page).getByRole("button", { name: "断开 VPN" }).count()) === 0);
  });

  it("shows the daemon as unreachable, with no 断开 VPN", async () => {
    const { page } = await openSettings(signedInShell("daemon/unavailable.json"));
    const alert = network(page).getByRole("alert");
    expect(await alert.textContent()).toBe("后台服务不可用，正在重试。");
    expect(await stats(page)).toEqual(["后台服务\n离线", "VPN\n未连接", "Peer\n0"]);
    expect(await network(page).getByRole("button", { name: "断开 VPN" }).count()).toBe(0);
  });

  it("shows a failed disconnect's text", async () => {
    const shell = signedInShell("daemon/two-participants.json").bridge("network.disconnect", () => {
      throw "disconnect: daemon rejected disconnect";
    });
    const { page } = await openSettings(shell);
    await network(page).getByRole("button", { name: "断开 VPN" }).click();
    await waitForToast(page, "disconnect: daemon rejected disconnect");
    expect(await settings(page).count()).toBe(1);
    // Seen above the dialog, not behind its backdrop.
    const onTop = await page.locator(".toast .alert").evaluate((toast) => {
      const box = toast.getBoundingClientRect();
      return toast.contains(document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2));
    });
    expect(onTop).toBe(true);
  });

  it("opens the diagnostics in its place", async () => {
    const { page } = await openSettings(signedInShell("daemon/two-participants.json"));
    await network(page).getByRole("button", { name: "连接诊断" }).click();
    await page.getByRole("dialog", { name: "连接诊断" }).waitFor();
    expect(await settings(page).count()).toBe(0);
  });
});

describe("focus and tooltips while a modal is open", () => {
  /** Where the keyboard's focus is: its accessible name, and whether it lies in the open dialog. */
  const focus = (page: Page) =>
    page.evaluate(() => {
      const at = document.activeElement as HTMLElement | null;
      return {
        name: at?.getAttribute("aria-label") ?? at?.textContent?.trim() ?? "",
        inDialog: !!at?.closest('[role="dialog"]'),
      };
    });
  /** The tooltip bubbles drawn now. */
  const bubbles = (page: Page) =>
    page.locator("body > .tooltip-open .tooltip-content").evaluateAll((list) => list.map((b) => b.textContent));

  it("takes the focus, keeps Tab inside, shows no tooltip of the page, and gives the focus back", async () => {
    const { page } = await chromium.open({ shell: signedInShell(), ...pausedClockWithPrefs() });
    await waitForMain(page);
    const gear = page.getByRole("button", { name: "设置" });
    await gear.hover();
    await waitUntil(async () => (await bubbles(page)).includes("设置"));
    await gear.click();
    await settings(page).waitFor();
    // The pointer still rests where ⚙ was: its bubble is not drawn over the dialog.
    expect(await bubbles(page)).toEqual([]);
    expect((await focus(page)).inDialog).toBe(true);
    // Round the dialog's controls and beyond, both ways: the focus never leaves it.
    const stops = await settings(page).evaluate(
      (box) => box.querySelectorAll("button:not(:disabled), input:not(:disabled), select:not(:disabled)").length,
    );
    const seen = new Set<string>();
    for (let i = 0; i < stops + 2; i++) {
      await page.keyboard.press("Tab");
      const at = await focus(page);
      expect(at.inDialog, `after ${i + 1} Tab: ${at.name}`).toBe(true);
      seen.add(at.name);
    }
    expect(seen.has("关闭")).toBe(true);
    for (let i = 0; i < stops + 2; i++) {
      await page.keyboard.press("Shift+Tab");
      expect((await focus(page)).inDialog).toBe(true);
    }
    await settings(page).getByRole("button", { name: "关闭" }).click();
    await waitUntil(async () => (await settings(page).count()) === 0);
    expect(await focus(page)).toEqual({ name: "设置", inDialog: false });
  });

  it("does the same for a confirmation opened from a message's ×", async () => {
    const { page } = await chromium.open({ shell: signedInShell(), ...pausedClockWithPrefs() });
    await waitForMain(page);
    await page.locator('[data-room="r-text-lobby"]').click();
    const remove = page.locator('[data-message="m-0002"]').getByRole("button", { name: "删除消息" });
    await remove.hover();
    await waitUntil(async () => (await bubbles(page)).includes("删除消息"));
    await remove.click();
    const confirm = page.getByRole("dialog", { name: "删除这条消息？" });
    await confirm.waitFor();
    expect(await bubbles(page)).toEqual([]);
    expect((await focus(page)).inDialog).toBe(true);
    const names = [];
    for (let i = 0; i < 3; i++) {
      await page.keyboard.press("Tab");
      names.push((await focus(page)).name);
    }
    // 取消, 删除, and round again.
    expect(names).toEqual(["取消", "删除", "取消"]);
    await page.keyboard.press("Escape");
    await waitUntil(async () => (await confirm.count()) === 0);
    expect(await focus(page)).toEqual({ name: "删除消息", inDialog: false });
  });

  const removeButton = (page: Page) =>
    page.locator('[data-message="m-0002"]').getByRole("button", { name: "删除消息" });
  const diagnostics = (page: Page) => page.getByRole("dialog", { name: "连接诊断" });

  it.each<[string, (page: Page) => Promise<void>, string, string]>([
    ["the settings", (page) => page.getByRole("button", { name: "设置" }).click(), "设置", "设置"],
    [
      "the diagnostics, opened from the settings",
      async (page) => {
        await page.getByRole("button", { name: "设置" }).click();
        await settings(page).getByRole("button", { name: "连接诊断" }).click();
      },
      "连接诊断",
      "设置",
    ],
    ["a prompt", (page) => page.getByRole("button", { name: "新建文字房间" }).click(), "新建文字房间", "新建文字房间"],
    [
      "a confirmation",
      async (page) => {
        await page.locator('[data-room="r-text-lobby"]').click();
        await removeButton(page).hover();
        await removeButton(page).click();
      },
      "删除这条消息？",
      "删除消息",
    ],
  ])("%s: closed by Escape, the focus back where it was", async (_name, openIt, dialogName, opener) => {
    const shell = signedInShell("daemon/two-participants.json");
    const { page } = await chromium.open({ shell, ...pausedClockWithPrefs() });
    await waitForMain(page);
    await openIt(page);
    const dialog = page.getByRole("dialog", { name: dialogName });
    await dialog.waitFor();
    expect((await focus(page)).inDialog).toBe(true);
    await page.keyboard.press("Escape");
    await waitUntil(async () => (await page.getByRole("dialog").count()) === 0);
    expect(await focus(page)).toEqual({ name: opener, inDialog: false });
    // Cancelled: nothing was asked of the bridge for it.
    expect(methods(shell)).not.toContain("rooms.create");
    expect(methods(shell)).not.toContain("messages.delete");
  });

  it("closes only the innermost dialog: a confirmation over the diagnostics, then the diagnostics", async () => {
    const shell = signedInShell("daemon/two-participants.json");
    const { page } = await chromium.open({ shell, ...pausedClockWithPrefs() });
    await waitForMain(page);
    await page.getByRole("button", { name: "设置" }).click();
    await settings(page).getByRole("button", { name: "连接诊断" }).click();
    const revoke = diagnostics(page).locator('[data-device="d-8e21"]').getByRole("button", { name: "吊销" });
    await revoke.click();
    const confirm = page.getByRole("dialog", { name: "吊销设备「lin-laptop」" });
    await confirm.waitFor();
    await page.keyboard.press("Escape");
    await confirm.waitFor({ state: "detached" });
    expect(await diagnostics(page).count()).toBe(1);
    expect(await revoke.evaluate((button) => button === document.activeElement)).toBe(true);
    await page.keyboard.press("Escape");
    await diagnostics(page).waitFor({ state: "detached" });
    expect(await focus(page)).toEqual({ name: "设置", inDialog: false });
    expect(methods(shell)).not.toContain("devices.revoke");
  });
});

describe("closing and signing out", () => {
  it("closes by its close button and by a press on the backdrop, not by one inside", async () => {
    const { page } = await openSettings(signedInShell());
    await cardOf(page, "账号").click();
    expect(await settings(page).count()).toBe(1);
    await page.mouse.click(20, 400);
    await waitUntil(async () => (await settings(page).count()) === 0);
    await page.getByRole("button", { name: "设置" }).click();
    await settings(page).getByRole("button", { name: "关闭" }).click();
    await waitUntil(async () => (await settings(page).count()) === 0);
  });

  it("forgets edits that were not applied", async () => {
    const { page } = await openSettings(signedInShell());
    await cardOf(page, "语音").locator("select").selectOption("open_mic");
    await cardOf(page, "账号").getByRole("textbox").fill("别的名字");
    await settings(page).getByRole("button", { name: "关闭" }).click();
    await page.getByRole("button", { name: "设置" }).click();
    expect(await cardOf(page, "语音").locator("select").inputValue()).toBe("voice_activity");
    expect(await cardOf(page, "账号").getByRole("textbox").inputValue()).toBe("林晓");
    expect(await storedPrefs(page)).toBeNull();
  });

  it("signs out and reloads the page, which lands on sign-in", async () => {
    let signedIn = true;
    const shell = signedInShell()
      .bridge("auth.status", () => (signedIn ? SIGNED_IN : { authenticated: false }))
      .bridge("auth.logout", () => {
        signedIn = false;
        return { authenticated: false };
      });
    const { page } = await chromium.open({ shell });
    await waitForMain(page);
    await page.getByRole("button", { name: "设置" }).click();
    await settings(page).getByRole("button", { name: "退出账号" }).click();
    await page.getByRole("button", { name: "发送 Magic Link" }).waitFor();
    expect(shell.bridgeCalls("auth.logout")).toEqual([{ method: "auth.logout", params: {} }]);
    // A fresh page: it asked again from the start, and left neither voice nor the network itself.
    expect(methods(shell).filter((m) => m === "auth.status")).toHaveLength(2);
    expect(methods(shell)).not.toContain("voice.leave");
    expect(methods(shell)).not.toContain("network.leave");
  });

  it("says so when sign-out fails, and stays signed in", async () => {
    const shell = signedInShell().bridge("auth.logout", () => {
      throw "retire device: service unavailable";
    });
    const { page } = await openSettings(shell);
    // A mark on this document, which a reload would lose.
    await page.evaluate(() => ((window as unknown as { mark: number }).mark = 1));
    await settings(page).getByRole("button", { name: "退出账号" }).click();
    await waitForToast(page, "retire device: service unavailable");
    expect(await settings(page).count()).toBe(1);
    expect(await page.evaluate(() => (window as unknown as { mark?: number }).mark)).toBe(1);
    expect(shell.bridgeCalls("auth.status")).toHaveLength(1);
  });
});
