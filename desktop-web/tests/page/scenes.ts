// Shared pieces of the page's screen tests: the signed-in account of the
// shared fixtures, gates that hold a bridge answer back until a test lets
// it go, and short ways to read what the fake shell was asked.

import { resolve } from "node:path";
import type { BrowserContext, Page } from "playwright-core";
import { loadScenario } from "../fixtures/scenario.mjs";
import { FIXTURES_DIR, FakeShell, waitUntil } from "./harness";

export const OWNER_ID = "3b9e4c1a-6d2f-4e8a-9b7c-1f0e2d3c4b5a";
export const LOBBY_ID = "7f3a9c2e4b1d48e6a0c5f2b9d8e1a374";
export const SIGNED_IN = {
  authenticated: true,
  profile: { user: { id: OWNER_ID, display_name: "林晓" } },
};
export const AUTH_CODE = "0123456789abcdef".repeat(4);

export function inviteLink(lobbyID: string, code: string): string {
  return `holvane://invite?lobby_id=${lobbyID}&code=${code}`;
}

/** A bridge answer held back until `open`; `opened` tells whether it was let go. */
export class Gate {
  #open: () => void = () => {};
  #promise = new Promise<void>((done) => (this.#open = done));
  opened = false;
  open(): void {
    this.opened = true;
    this.#open();
  }
  wait(): Promise<void> {
    return this.#promise;
  }
}

/** The bridge methods asked for, in order; `except` drops the polls a test does not look at. */
export function methods(shell: FakeShell, except: string[] = []): string[] {
  return shell
    .bridgeCalls()
    .map((call) => String(call.method))
    .filter((method) => !except.includes(method));
}

export function paramsOf(shell: FakeShell, method: string): Record<string, unknown>[] {
  return shell.bridgeCalls(method).map((call) => call.params as Record<string, unknown>);
}

export async function waitForCalls(shell: FakeShell, method: string, count: number): Promise<void> {
  await waitUntil(() => shell.bridgeCalls(method).length >= count);
}

/** The shown toast's text, or null. */
export async function toastText(page: Page): Promise<string | null> {
  const toast = page.locator(".toast .alert span").first();
  return (await toast.count()) > 0 ? toast.textContent() : null;
}

export async function waitForToast(page: Page, text: string): Promise<void> {
  await page.locator(".toast .alert", { hasText: text }).waitFor();
}

/** The signed-in account of the shared fixtures with a reachable daemon, VPN down. */
export function signedInShell(scenario = "daemon/vpn-down.json"): FakeShell {
  return new FakeShell().scenario(scenario);
}

/** A fresh copy of the result that a scenario file scripts for `method`, for a test to change. */
export function fixtureResult<T = Record<string, unknown>>(scenario: string, method: string): T {
  const answer = loadScenario(resolve(FIXTURES_DIR, scenario)).methods[method];
  if (!answer || !("result" in answer)) throw new Error(`${scenario} scripts no result for ${method}`);
  return structuredClone(answer.result) as T;
}

/** Waits for the main screen (its centre header). */
export async function waitForMain(page: Page): Promise<void> {
  await page.locator("main header h2").waitFor();
}

export const MEI_ID = "8c2d5e7f-1a3b-4c6d-8e9f-0a1b2c3d4e5f";
export const JUN_ID = "e1f2a3b4-c5d6-4e7f-8a9b-0c1d2e3f4a5b";

/** The room row of the sidebar with this id. */
export const roomRow = (page: Page, roomID: string) => page.locator(`[data-room="${roomID}"]`);

/** The shared account's lobby with the member role `role` and the given rooms (the fixture's when absent). */
export function lobbyAs(role: string, rooms?: unknown[]) {
  return {
    lobby: { id: LOBBY_ID, name: "周末开黑" },
    member: { role },
    rooms: rooms ?? [
      { id: "r-text-lobby", name: "大厅", type: "text", position: 0, vpn_namespace: "" },
      { id: "r-voice-1", name: "语音 1", type: "voice", position: 0, vpn_namespace: "lobby-7f3a-voice-1" },
      { id: "r-text-chat", name: "闲聊", type: "text", position: 1, vpn_namespace: "" },
      { id: "r-voice-2", name: "语音 2", type: "voice", position: 1, vpn_namespace: "lobby-7f3a-voice-2" },
    ],
  };
}

/** Opens the room menu of a room row by a right-click and gives its items' labels and disabled marks. */
export async function roomMenu(page: Page, roomID: string): Promise<{ label: string; disabled: boolean }[]> {
  await roomRow(page, roomID).click({ button: "right" });
  const items = page.getByRole("menuitem");
  await items.first().waitFor();
  return items.evaluateAll((buttons) =>
    buttons.map((b) => ({ label: b.textContent ?? "", disabled: (b as HTMLButtonElement).disabled })),
  );
}

/** The page's clock, from before the page loads: stopped, moving only by the test's runFor. */
export const CLOCK_START = Date.parse("2026-01-15T10:00:00Z");
export const pausedClock = {
  beforeLoad: async (context: BrowserContext) => {
    await context.clock.install({ time: CLOCK_START });
    await context.clock.pauseAt(CLOCK_START + 1000);
  },
};

/** The page's local-storage key of the voice preferences. */
export const PREFS_KEY = "holvane.voice_prefs";

/** The paused clock, and `prefs` (when given) stored as the voice preferences before the page loads. */
export function pausedClockWithPrefs(prefs?: unknown) {
  return {
    beforeLoad: async (context: BrowserContext) => {
      await pausedClock.beforeLoad(context);
      if (prefs === undefined) return;
      await context.addInitScript(([key, text]) => localStorage.setItem(key, text), [PREFS_KEY, JSON.stringify(prefs)]);
    },
  };
}
