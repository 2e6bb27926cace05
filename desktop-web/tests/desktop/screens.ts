// The main screens, reached the same way in either engine: one engine
// adapter (run a script in the page, take a screenshot) and, per screen, the
// scenario it starts from and the page script that gets there. The scripts
// use only the DOM, so WebKit (through WebDriver) and Chromium (through
// Playwright) run them unchanged.

import type { Page } from "playwright-core";
import type { DesktopApp } from "./app";

/** A page in one engine. */
export interface Engine {
  name: "webkit" | "chromium";
  /** Runs `body`, an async function's body, in the page and gives what it returns (a throw fails the run). */
  run<T>(body: string): Promise<T>;
  /** The viewport as a PNG. */
  screenshot(): Promise<Buffer>;
}

/** How long a page script waits for what it looks for, and the driver for a script. */
const WAIT_MS = 60_000;
const SCRIPT_LIMIT_MS = WAIT_MS + 30_000;

type Outcome<T> = { value: T } | { error: string };

function unwrap<T>(outcome: Outcome<T>): T {
  if ("error" in outcome) throw new Error(outcome.error);
  return outcome.value;
}

/** Both wrap the body the same way, so a throw comes back as text in both. */
const wrapped = (body: string) =>
  `(async () => { ${PAGE_HELPERS}\n${body} })().then((value) => ({ value }), (e) => ({ error: String(e) }))`;

export function webkitEngine(app: DesktopApp): Engine {
  let timeoutSet = false;
  return {
    name: "webkit",
    run: async <T>(body: string) => {
      // The driver's own limit lies beyond the scripts' waits, so a wait
      // that runs out says what it waited for.
      if (!timeoutSet) await app.session.setScriptTimeout(SCRIPT_LIMIT_MS);
      timeoutSet = true;
      return unwrap(
        await app.session.executeAsync<Outcome<T>>(`const done = arguments[0]; ${wrapped(body)}.then(done);`),
      );
    },
    screenshot: async () => {
      // WebKit's driver takes the screenshot at the page's next rendering
      // update, and a page that holds still makes none: while it is taken, a
      // one-pixel animation in the top left corner (which nothing samples)
      // keeps the page rendering.
      await app.session.execute(TICK_START);
      try {
        return await app.session.screenshot();
      } finally {
        await app.session.execute(TICK_STOP);
      }
    },
  };
}

const TICK_START = `
  const tick = document.createElement("div");
  tick.id = "screenshot-tick";
  tick.style.cssText = "position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;z-index:2147483647";
  document.body.append(tick);
  tick.animate([{ backgroundColor: "rgba(0, 0, 0, 0)" }, { backgroundColor: "rgba(0, 0, 0, 0.02)" }], {
    duration: 100,
    iterations: Infinity,
  });`;
const TICK_STOP = `document.getElementById("screenshot-tick")?.remove();`;

export function chromiumEngine(page: Page): Engine {
  return {
    name: "chromium",
    run: async <T>(body: string) => unwrap(await page.evaluate<Outcome<T>>(wrapped(body))),
    screenshot: () => page.screenshot(),
  };
}

/** In-page helpers every script may use: bounded waits, buttons by their accessible name, typing, prompts. */
export const PAGE_HELPERS = `
  const waitFor = async (find, what) => {
    const end = Date.now() + ${WAIT_MS};
    for (;;) {
      const found = find();
      if (found) return found;
      if (Date.now() > end) throw new Error("never shown: " + what);
      await new Promise((done) => setTimeout(done, 50));
    }
  };
  const button = (name) =>
    [...document.querySelectorAll("button")].find(
      (b) => b.getAttribute("aria-label") === name || b.textContent.trim() === name,
    );
  const click = async (name) => (await waitFor(() => button(name), "button " + name)).click();
  const dialog = (name) => document.querySelector('[role="dialog"][aria-label="' + name + '"] .modal-box');
  // A controlled input takes a value as typing gives it: through the
  // element's own setter, then the input event.
  const setValue = (input, text) => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, text);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  };
  const enabled = (find) => () => {
    const b = find();
    return b && !b.disabled ? b : null;
  };
  // For waitFor: types \`text\` into the field (again whenever a render took
  // it away) until \`find\` gives an enabled button.
  const typed = (selector, text, find) => () => {
    const input = document.querySelector(selector);
    if (input && input.value !== text) setValue(input, text);
    return enabled(find)();
  };
  // The open prompt: its fields in order, then its confirming button.
  const fillDialog = async (values) => {
    const form = await waitFor(() => document.querySelector('[role="dialog"] form'), "the dialog");
    const inputs = [...form.querySelectorAll("input")];
    values.forEach((value, i) => setValue(inputs[i], value));
    (await waitFor(enabled(() => form.querySelector('button[type="submit"]')), "the dialog's button")).click();
    await waitFor(() => !document.querySelector('[role="dialog"] form'), "the dialog to close");
  };
`;

export interface Screen {
  name: string;
  /** The scenario file (tests/fixtures) both engines answer from. */
  scenario: string;
  /** A page script that brings the screen up and returns once it shows. */
  reach: string;
  /** Whether the screen shows the four-column grid, and a dialog. */
  grid: boolean;
  dialog: boolean;
}

const MAIN = `await waitFor(() => document.querySelector("main header h2"), "the main screen");`;

export const SCREENS: Screen[] = [
  {
    name: "sign-in",
    scenario: "account/signed-out.json",
    reach: `await waitFor(() => button("发送 Magic Link"), "the sign-in screen");`,
    grid: false,
    dialog: false,
  },
  {
    name: "text-room",
    scenario: "daemon/vpn-down.json",
    reach: `${MAIN}
      (await waitFor(() => document.querySelector('[data-room="r-text-lobby"]'), "the text room's row")).click();
      await waitFor(() => document.querySelector('[data-testid="messages"]')?.textContent.trim(), "the messages");`,
    grid: true,
    dialog: false,
  },
  {
    name: "voice-two-participants",
    scenario: "daemon/two-participants.json",
    reach: `${MAIN}
      // The user's own card and one per participant: 美玲 by her peer's
      // name, the second as a key among no peers.
      await waitFor(() => {
        const cards = [...document.querySelectorAll('section[aria-label="语音"] article')];
        const labels = cards.map((card) => card.getAttribute("aria-label"));
        return cards.length === 3 && labels.includes("美玲") && labels.includes("未知成员");
      }, "the voice stage with both participants");`,
    grid: true,
    dialog: false,
  },
  {
    name: "settings",
    scenario: "daemon/vpn-down.json",
    reach: `${MAIN} await click("设置"); await waitFor(() => dialog("设置"), "the settings");`,
    grid: true,
    dialog: true,
  },
  {
    name: "diagnostics",
    scenario: "daemon/two-participants.json",
    reach: `${MAIN} await click("设置"); await click("连接诊断"); await waitFor(() => dialog("连接诊断"), "the diagnostics");`,
    grid: true,
    dialog: true,
  },
];

export interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** Where a screen's landmarks lie, and what the page says about its colours and fonts. */
export interface Landmarks {
  viewport: { width: number; height: number };
  titleBar: Box | null;
  columns: Box[];
  dialog: Box | null;
  /** A point of plain background, and the colour its element paints there ("rgb(r, g, b)"). */
  sample: { x: number; y: number; colour: string };
  /** The theme's base colours as the page computes them ("rgb(r, g, b)"). */
  baseColours: string[];
  /** document.fonts.check for the CJK face, and whether text set in it measures otherwise than the fallback. */
  cjkFont: { check: boolean; measuresApart: boolean };
}

/** The CJK face the system provides (fonts-noto-cjk). */
export const CJK_FACE = "Noto Sans CJK SC";

/**
 * Reads the landmarks once they hold still (a dialog opens with a
 * transition): the boxes are read every 100 ms until two readings agree.
 */
export const LANDMARKS = `
  const box = (el) => {
    if (!el) return null;
    const r = el.getBoundingClientRect();
    return { x: r.x, y: r.y, width: r.width, height: r.height };
  };
  const read = () => ({
    titleBar: box(document.querySelector('[data-testid="title-bar"]')),
    columns: [...(document.querySelector('[data-testid="main-grid"]')?.children ?? [])].map(box),
    dialog: box(document.querySelector(".modal-open .modal-box")),
  });
  let boxes = read();
  for (let i = 0; i < 50; i++) {
    await new Promise((done) => setTimeout(done, 100));
    const next = read();
    if (JSON.stringify(next) === JSON.stringify(boxes)) break;
    boxes = next;
  }
  // Plain background: inside the dialog's left padding, else the bottom of
  // the member list, else the screen's bottom left corner.
  const w = innerWidth, h = innerHeight;
  const members = boxes.columns[3];
  const [x, y] = boxes.dialog
    ? [Math.round(boxes.dialog.x + 4), Math.round(boxes.dialog.y + boxes.dialog.height / 2)]
    : members
      ? [Math.round(members.x + members.width / 2), Math.round(members.y + members.height - 6)]
      : [6, h - 6];
  let el = document.elementFromPoint(x, y);
  let colour = "";
  for (; el; el = el.parentElement) {
    colour = getComputedStyle(el).backgroundColor;
    if (colour !== "rgba(0, 0, 0, 0)" && colour !== "transparent") break;
  }
  const probe = document.createElement("div");
  document.body.append(probe);
  const baseColours = ["100", "200", "300"].map((n) => {
    probe.style.backgroundColor = "var(--color-base-" + n + ")";
    return getComputedStyle(probe).backgroundColor;
  });
  probe.remove();
  const ctx = document.createElement("canvas").getContext("2d");
  const width = (font) => {
    ctx.font = font;
    return ctx.measureText("Holvane 连接诊断").width;
  };
  return {
    viewport: { width: w, height: h },
    ...boxes,
    sample: { x, y, colour },
    baseColours,
    cjkFont: {
      check: document.fonts.check('16px "${CJK_FACE}"', "连接诊断"),
      measuresApart: width('16px "${CJK_FACE}", monospace') !== width("16px monospace"),
    },
  };
`;

/** "rgb(r, g, b)" as numbers. */
export function rgbOf(text: string): [number, number, number] {
  const m = /^rgb\((\d+), (\d+), (\d+)\)$/.exec(text);
  if (!m) throw new Error(`not an opaque rgb() colour: ${text}`);
  return [Number(m[1]), Number(m[2]), Number(m[3])];
}

/** What `LAYOUT_FAULTS` finds wrong on the screen shown now. */
export interface LayoutFaults {
  /** Enabled controls whose box's centre shows another element: "<control> at x,y is under <element>". */
  covered: string[];
  /** Regions that scroll sideways, or can: "<region>: <scroll width> > <width>" or "scrolled by <n>". */
  sideways: string[];
  /** How many controls were looked at. */
  controls: number;
}

/**
 * Every enabled control of the screen (of the innermost open dialog while
 * one is open: the page behind it is meant to be covered; not those that
 * take no pointer events, the page's way to disable a row) is brought into
 * view in the regions that scroll up and down, and the element at the
 * centre of its box must then be the control or lie inside it. No region
 * may be wider inside than its box where it scrolls, nor be scrolled
 * sideways at all (a region that clips can still be scrolled sideways by
 * the focus). Inputs scroll their own text and are left out of that.
 */
export const LAYOUT_FAULTS = `
  const name = (el) => {
    if (!el) return "nothing";
    const label = el.getAttribute("aria-label") || el.getAttribute("placeholder") || el.textContent.trim();
    return el.tagName.toLowerCase() + (label ? ' "' + label.slice(0, 30) + '"' : "");
  };
  const layers = [...document.querySelectorAll(".modal-open")];
  const scope = layers[layers.length - 1] ?? document;
  const controls = [...scope.querySelectorAll('button, input, select, textarea, a[href], [role="button"]')].filter(
    (el) => {
      const style = getComputedStyle(el);
      // Pointer events off is how the page disables a row (the rooms while busy).
      return !el.matches(":disabled") && el.getClientRects().length > 0 && style.visibility !== "hidden" && style.pointerEvents !== "none";
    },
  );
  const covered = [];
  for (const el of controls) {
    for (let region = el.parentElement; region; region = region.parentElement) {
      const overflow = getComputedStyle(region).overflowY;
      if ((overflow !== "auto" && overflow !== "scroll") || region.scrollHeight <= region.clientHeight) continue;
      const r = el.getBoundingClientRect();
      const view = region.getBoundingClientRect();
      if (r.top < view.top) region.scrollTop -= view.top - r.top;
      else if (r.bottom > view.bottom) region.scrollTop += Math.min(r.bottom - view.bottom, r.top - view.top);
    }
    const r = el.getBoundingClientRect();
    const [x, y] = [r.left + r.width / 2, r.top + r.height / 2];
    const hit = document.elementFromPoint(x, y);
    if (hit !== el && !el.contains(hit)) covered.push(name(el) + " at " + Math.round(x) + "," + Math.round(y) + " is under " + name(hit));
  }
  const sideways = [];
  for (const el of [document.documentElement, ...document.body.querySelectorAll("*")]) {
    if (el.matches("input, textarea, select")) continue;
    const overflow = getComputedStyle(el).overflowX;
    const scrolls = el === document.documentElement || overflow === "auto" || overflow === "scroll";
    if (scrolls && el.scrollWidth > el.clientWidth + 1) sideways.push(name(el) + ": " + el.scrollWidth + " > " + el.clientWidth);
    else if (el.scrollLeft !== 0) sideways.push(name(el) + ": scrolled by " + el.scrollLeft);
  }
  return { covered, sideways, controls: controls.length };
`;
