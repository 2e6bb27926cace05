// The main screen in the real window at its first size and at its
// smallest, in each voice state, over the voice stage and over a text room
// (the shared account's room, with long messages and an attachment), and
// with the settings and the diagnostics open: every enabled control can be
// reached where it is drawn (the element at the centre of its box is the
// control), no region scrolls sideways, and while voice is joined the real
// pointer and keyboard write and send a message in the composer; a toast
// stays clear of the window controls and the headers. The screenshots of
// the text room in voice, and of any screen that fails, are kept under
// build/desktop-screenshots/layout/.

import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { SCREENSHOT_DIR, type DesktopApp } from "./app";
import { clickAt } from "./display";
import { LAYOUT_FAULTS, webkitEngine, type Engine, type LayoutFaults } from "./screens";

interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}
import { desktopSuite } from "./suite";
import { waitUntil } from "../wait";
import { FIXTURES_DIR } from "../page/harness";

const suite = desktopSuite();

const SIZES = [
  [1280, 800],
  [920, 620],
] as const;

async function resize(app: DesktopApp, [width, height]: readonly [number, number]): Promise<void> {
  app.display.x("xdotool", ["windowsize", app.window, String(width), String(height)]);
  await waitUntil(
    async () =>
      (await app.session.execute<number[]>("return [innerWidth, innerHeight];")).join() === `${width},${height}`,
    10_000,
  );
}

/** Checks the screen shown now; its screenshot is kept as `<width>x<height>-<name>.png` when asked or when it fails. */
async function expectReachable(engine: Engine, size: readonly [number, number], name: string, keep = false) {
  // The layout holds still first: a dialog opens with a transition.
  await engine.run(`
    const boxes = () => JSON.stringify([...document.querySelectorAll("button, input, .modal-box")].map((el) => {
      const r = el.getBoundingClientRect();
      return [r.x, r.y, r.width, r.height];
    }));
    let last = boxes();
    for (let i = 0; i < 50; i++) {
      await new Promise((done) => setTimeout(done, 100));
      const now = boxes();
      if (now === last) break;
      last = now;
    }`);
  const faults = await engine.run<LayoutFaults>(LAYOUT_FAULTS);
  if (keep || faults.covered.length > 0 || faults.sideways.length > 0) {
    const dir = join(SCREENSHOT_DIR, "layout");
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, `${size[0]}x${size[1]}-${name}.png`), await engine.screenshot());
  }
  const where = `${name} at ${size[0]}x${size[1]}`;
  expect(faults.controls, `${where}: controls looked at`).toBeGreaterThan(0);
  expect(faults.covered, `${where}: controls under something else`).toEqual([]);
  expect(faults.sideways, `${where}: regions that scroll sideways`).toEqual([]);
}

/** A toast (the invite link copied) stands top right, clear of the window controls and the headers. */
async function expectToastClear(engine: Engine, size: readonly [number, number]) {
  const seen = await engine.run<{ toast: Box; others: Array<[string, Box]>; width: number }>(`
    await click("邀请");
    const alert = await waitFor(() => document.querySelector(".toast .alert"), "the toast");
    // Where it comes to rest: it slides in.
    await Promise.all(alert.getAnimations().map((a) => a.finished));
    const box = (el) => {
      const r = el.getBoundingClientRect();
      return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
    };
    const others = [
      ...[...document.querySelectorAll('[data-testid="title-bar"] button')].map((b) => [b.getAttribute("aria-label") || b.textContent.trim(), box(b)]),
      ...[...document.querySelectorAll('aside[aria-label="成员"] > :first-child, main > header')].map((h) => [h.textContent.trim(), box(h)]),
    ];
    const seen = { toast: box(alert), others, width: innerWidth };
    button("关闭提示").click();
    return seen;`);
  const where = `the toast at ${size[0]}x${size[1]}`;
  expect(seen.others.length, where).toBeGreaterThanOrEqual(5);
  for (const [name, other] of seen.others) {
    const apart =
      seen.toast.right <= other.left ||
      other.right <= seen.toast.left ||
      seen.toast.bottom <= other.top ||
      other.bottom <= seen.toast.top;
    expect(apart, `${where} over ${name}`).toBe(true);
  }
  expect(seen.width - seen.toast.right, `${where}: from the right edge`).toBeLessThanOrEqual(20);
}

const MAIN = `await waitFor(() => document.querySelector("main header h2"), "the main screen");`;
const OPEN_TEXT_ROOM = `
  (await waitFor(() => document.querySelector('[data-room="r-text-lobby"]'), "the text room's row")).click();
  await waitFor(() => document.querySelector('[data-message="m-0005"]'), "the long messages");
  await waitFor(() => [...document.querySelectorAll("[data-message] button")].some((b) => b.textContent.includes("地图.png")),
    "the attachment's details");`;
// Selecting the lobby again clears the room: the stage for the next size.
const NO_ROOM = `await click("周末开黑");
  await waitFor(() => !document.querySelector('[data-testid="messages"]'), "the room to close");`;
const DOCK = `await waitFor(() => document.querySelector('[role="group"][aria-label="语音控制"]'), "the voice bar");`;

describe("every control within reach, nothing scrolling sideways", () => {
  it("in voice: over the stage, over a text room (writing and sending there), in the dialogs, under a toast", async () => {
    const app = await suite.launch({ bridge: { include: [join(FIXTURES_DIR, "daemon/joined-alone.json")] } });
    const engine = webkitEngine(app);
    await engine.run(`${MAIN} ${DOCK}
      await waitFor(() => document.querySelector('section[aria-label="语音"] article'), "the voice stage");`);
    for (const size of SIZES) {
      await resize(app, size);
      // No room selected: the stage, the floating bar.
      await engine.run(`${DOCK}`);
      await expectReachable(engine, size, "voice-stage");

      await engine.run(`${OPEN_TEXT_ROOM} ${DOCK}`);
      await expectReachable(engine, size, "voice-text-room");
      // The real pointer into the field, the real keyboard, the real pointer on 发送.
      const text = `hello at ${size[0]}`;
      const field = await app.screenPoint("main form input");
      clickAt(app.display, field.x, field.y);
      await waitUntil(() => app.session.execute<boolean>(`return document.activeElement?.matches("main form input")`));
      app.display.x("xdotool", ["type", "--delay", "20", text]);
      await waitUntil(() =>
        app.session.execute<boolean>(`return document.querySelector("main form input").value === arguments[0]`, [text]),
      );
      await expectReachable(engine, size, "voice-text-room-typed", true);
      const send = await app.screenPoint('main form button[type="submit"]');
      clickAt(app.display, send.x, send.y);
      await waitUntil(() =>
        app.bridgeLines().some((line) => line.includes('"messages.send"') && JSON.parse(line).params.content === text),
      );
      await waitUntil(() =>
        app.session.execute<boolean>(`return document.querySelector("main form input").value === ""`),
      );

      await engine.run(`${MAIN} await click("设置"); await waitFor(() => dialog("设置"), "the settings");`);
      await expectReachable(engine, size, "settings");
      await engine.run(`await click("连接诊断"); await waitFor(() => dialog("连接诊断"), "the diagnostics");`);
      await expectReachable(engine, size, "diagnostics");
      await engine.run(`
        dialog("连接诊断").querySelector('button[aria-label="关闭"]').click();
        await waitFor(() => !document.querySelector(".modal-open"), "the diagnostics to close");
        ${NO_ROOM}`);
      await expectToastClear(engine, size);
    }
  });

  it("out of voice and while connecting", async () => {
    // The join is never answered: the page stays connecting.
    const app = await suite.launch({
      bridge: {
        include: [join(FIXTURES_DIR, "daemon/vpn-down.json")],
        methods: { "voice.join_network": { no_answer: true } },
      },
    });
    const engine = webkitEngine(app);
    await engine.run(`${MAIN} ${DOCK}
      await waitFor(() => document.body.textContent.includes("选择语音房间"), "the stage's placeholder");`);
    for (const size of SIZES) {
      await resize(app, size);
      await expectReachable(engine, size, "not-joined");
      await engine.run(`${OPEN_TEXT_ROOM}
        if (document.querySelector('[role="group"][aria-label="语音控制"]')) throw new Error("a voice bar over the text room");`);
      await expectReachable(engine, size, "not-joined-text-room");
      await engine.run(NO_ROOM);
    }
    await engine.run(`
      (await waitFor(() => document.querySelector('[data-room="r-voice-1"]'), "the voice room's row")).click();
      await waitFor(() => document.body.textContent.includes("正在连接语音"), "the connecting state");`);
    for (const size of [...SIZES].reverse()) {
      await resize(app, size);
      await expectReachable(engine, size, "connecting");
    }
  });
});
