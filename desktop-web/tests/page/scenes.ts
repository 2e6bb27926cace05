// Shared pieces of the page's screen tests: the signed-in account of the
// shared fixtures, gates that hold a bridge answer back until a test lets
// it go, and short ways to read what the fake shell was asked.

import type { Page } from "playwright-core";
import { FakeShell, waitUntil } from "./harness";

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

/** Waits for the main screen (its centre header). */
export async function waitForMain(page: Page): Promise<void> {
  await page.locator("main header h2").waitFor();
}
