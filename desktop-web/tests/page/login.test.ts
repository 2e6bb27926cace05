// The sign-in screen in Chromium: when the magic-link button and Enter send,
// the resend countdown on Playwright's clock, and the provider buttons.

import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { DIST_DIR, FakeShell, browserSuite, waitUntil } from "./harness";
import { Gate, paramsOf, pausedClock, waitForCalls, waitForToast } from "./scenes";

const chromium = browserSuite(DIST_DIR);
const SENT = "登录链接已发送，请在这台电脑上打开邮件并确认。";

function signedOutShell(): FakeShell {
  return new FakeShell().scenario("account/signed-out.json");
}

async function openSignIn(shell: FakeShell, clock = false) {
  const opened = await chromium.open({ shell, ...(clock ? pausedClock : {}) });
  await opened.page.getByRole("button", { name: /发送 Magic Link/ }).waitFor();
  return opened.page;
}

const emailField = (page: Page) => page.getByPlaceholder("you@example.com");
const sendButton = (page: Page) => page.locator(".card-body button.btn-primary");

/** The shown countdown number (its accessible label), or null when none runs. */
async function countdown(page: Page): Promise<string | null> {
  const number = page.locator(".countdown > span");
  return (await number.count()) > 0 ? number.getAttribute("aria-label") : null;
}

describe("magic link", () => {
  it.each([
    ["without an @", "lin.example.test", false],
    ["with an @", "lin@example.test", true],
    ["with only an @", "@", true],
  ])("the button is usable %s: %s", async (_name, text, enabled) => {
    const page = await openSignIn(signedOutShell());
    await emailField(page).fill(text);
    expect(await sendButton(page).isEnabled()).toBe(enabled);
  });

  it("is not usable while a request runs, and Enter sends a second one anyway", async () => {
    const answer = new Gate();
    const shell = signedOutShell().bridge("auth.magic", async () => {
      await answer.wait();
      return { sent: true, expires_in: 900, retry_after: 30 };
    });
    const page = await openSignIn(shell);
    await emailField(page).fill("lin@example.test");
    await sendButton(page).click();
    await waitUntil(async () => !(await sendButton(page).isEnabled()));
    expect(await page.locator(".card-body button.btn-primary .loading").count()).toBe(1);
    await emailField(page).press("Enter");
    await waitForCalls(shell, "auth.magic", 2);
    answer.open();
    await waitForToast(page, SENT);
    expect(paramsOf(shell, "auth.magic")).toEqual([{ email: "lin@example.test" }, { email: "lin@example.test" }]);
    expect(await emailField(page).inputValue()).toBe("lin@example.test");
  });

  it("sends on Enter without looking for an @, and shows the bridge's refusal", async () => {
    const shell = signedOutShell().bridge("auth.magic", (params) => {
      throw params.email === "" ? "email required" : "invalid login response";
    });
    const page = await openSignIn(shell);
    await emailField(page).press("Enter");
    await waitForToast(page, "email required");
    await emailField(page).fill("lin");
    await emailField(page).press("Enter");
    await waitForToast(page, "invalid login response");
    expect(paramsOf(shell, "auth.magic")).toEqual([{ email: "" }, { email: "lin" }]);
    expect(await countdown(page)).toBeNull();
  });

  it("counts retry_after 30 down to 1, sending nothing meanwhile, then offers the button again", async () => {
    const shell = signedOutShell().bridge("auth.magic", () => ({ sent: true, expires_in: 900, retry_after: 30 }));
    const page = await openSignIn(shell, true);
    await emailField(page).fill("lin@example.test");
    await sendButton(page).click();
    await waitForToast(page, SENT);
    await waitUntil(async () => (await countdown(page)) === "30");
    expect(await page.locator("[aria-live=polite]").textContent()).toBe("30 秒后可重新发送");
    const seen = ["30"];
    for (let second = 1; second < 30; second++) {
      await page.clock.runFor(1000);
      await waitUntil(async () => (await countdown(page)) === String(30 - second));
      seen.push(String(30 - second));
      if (second === 10) {
        expect(await sendButton(page).isEnabled()).toBe(false);
        await emailField(page).press("Enter");
      }
    }
    expect(seen.at(-1)).toBe("1");
    await page.clock.runFor(1000);
    await waitUntil(async () => (await sendButton(page).textContent()) === "发送 Magic Link");
    expect(await sendButton(page).isEnabled()).toBe(true);
    expect(shell.bridgeCalls("auth.magic")).toHaveLength(1);
  });

  it.each([
    ["absent", undefined, "60"],
    ["0", 0, "60"],
  ])("waits 60 s when retry_after is %s", async (_name, retryAfter, shown) => {
    const shell = signedOutShell().bridge("auth.magic", () => ({
      sent: true,
      expires_in: 900,
      retry_after: retryAfter,
    }));
    const page = await openSignIn(shell, true);
    await emailField(page).fill("lin@example.test");
    await sendButton(page).click();
    await waitUntil(async () => (await countdown(page)) === shown);
  });

  it("draws the first countdown value without rolling, and the later ones rolling", async () => {
    const shell = signedOutShell();
    const page = await openSignIn(shell, true);
    // Animation frames wait until the test lets them run.
    await page.evaluate(() => {
      const frames: FrameRequestCallback[] = [];
      (window as unknown as { heldFrames: FrameRequestCallback[] }).heldFrames = frames;
      window.requestAnimationFrame = (callback) => frames.push(callback);
      window.cancelAnimationFrame = () => {};
    });
    await emailField(page).fill("lin@example.test");
    await sendButton(page).click();
    const element = page.locator(".countdown");
    await element.waitFor();
    // The class and the digit layer's transition, read at one moment.
    const look = () =>
      element.evaluate((el) => ({
        initial: el.classList.contains("countdown-initial"),
        transition: getComputedStyle(el.firstElementChild!, "::after").transitionProperty,
      }));
    expect(await look()).toEqual({ initial: true, transition: "none" });
    await page.evaluate(() => {
      for (const frame of (window as unknown as { heldFrames: FrameRequestCallback[] }).heldFrames.splice(0)) {
        frame(performance.now());
      }
    });
    await waitUntil(async () => !(await look()).initial);
    expect((await look()).transition).not.toBe("none");
  });
});

describe("provider buttons", () => {
  it("stay disabled until auth.begin answers, then open the provider's page", async () => {
    const begin = new Gate();
    const shell = signedOutShell().bridge("auth.begin", async () => {
      await begin.wait();
      return { google_url: "https://control.test/google?c=1", github_url: "https://control.test/github?c=1" };
    });
    const page = await openSignIn(shell);
    const google = page.getByRole("button", { name: "Google" });
    const github = page.getByRole("button", { name: "GitHub" });
    expect([await google.isEnabled(), await github.isEnabled()]).toEqual([false, false]);
    begin.open();
    await waitUntil(() => google.isEnabled());
    await google.click();
    await github.click();
    await waitUntil(() => shell.callsOf("opener.open_url").length === 2);
    expect(shell.callsOf("opener.open_url")).toEqual([
      { url: "https://control.test/google?c=1" },
      { url: "https://control.test/github?c=1" },
    ]);
  });

  it("stay disabled when auth.begin fails, with no toast", async () => {
    const shell = signedOutShell().bridge("auth.begin", () => {
      throw "store login state: locked";
    });
    const page = await openSignIn(shell);
    await waitForCalls(shell, "auth.begin", 1);
    expect(await page.getByRole("button", { name: "Google" }).isEnabled()).toBe(false);
    expect(await page.locator(".toast").count()).toBe(0);
  });
});
