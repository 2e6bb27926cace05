// Browser-test harness: Debian's Chromium driven by playwright-core against
// the built page (dist/) or the widget fixture, served on loopback under the
// page's content security policy, with a fake native shell that scripts
// bridge answers and records every call.

import { existsSync, mkdirSync, readFileSync, statSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { extname, join, normalize, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { afterAll, afterEach, beforeAll } from "vitest";
import { FakeTransport } from "../../src/shell/fakeTransport";
import { errorText, NATIVE_EVENT_NAME, NATIVE_HANDLER_NAME } from "../../src/shell/transport";
import { loadScenario } from "../fixtures/scenario.mjs";

export { waitUntil } from "../wait";

const webDir = fileURLToPath(new URL("../..", import.meta.url));

/** The built page and the widget fixture. */
export const DIST_DIR = join(webDir, "dist");
export const FIXTURE_DIR = resolve(webDir, "../build/page-fixture");
/** The scenario files shared with the desktop's stand-in bridge (see tests/fixtures/README.md). */
export const FIXTURES_DIR = join(webDir, "tests/fixtures");
/** Where tests leave screenshots of what they show. */
export const SCREENSHOT_DIR = resolve(webDir, "../build/page-screenshots");

/** The policy the desktop shell sends with the page (its IPC origins stand in as 'self'). */
export const PAGE_POLICY =
  "default-src 'self'; connect-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'";

export const CHROMIUM_PATH = process.env.HOLVANE_CHROMIUM ?? "/usr/bin/chromium";

// Background networking off: this machine's network is closed, and Chromium's
// own connections would only fail, many at a time.
export const CHROMIUM_FLAGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

/** Headless Chromium with a fresh, temporary profile of its own. */
export function launchChromium(): Promise<Browser> {
  return chromium.launch({ executablePath: CHROMIUM_PATH, headless: true, args: CHROMIUM_FLAGS, timeout: 60_000 });
}

const MIME: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".json": "application/json",
};

export interface StaticServer {
  url: string;
  close(): Promise<void>;
}

/** Serves `dir` on 127.0.0.1 as the shell serves the embedded page: exact paths, the page's policy. */
export async function serveDirectory(dir: string): Promise<StaticServer> {
  if (!existsSync(join(dir, "index.html"))) {
    throw new Error(`${dir}/index.html is missing: build the page first (npm run build && npm run build:fixture)`);
  }
  const root = resolve(dir);
  const server: Server = createServer((request, response) => {
    const path = decodeURIComponent(new URL(request.url ?? "/", "http://x").pathname);
    const file = normalize(join(root, path === "/" ? "index.html" : path));
    if ((file !== root && !file.startsWith(root + sep)) || !existsSync(file) || !statSync(file).isFile()) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, {
      "Content-Type": MIME[extname(file)] ?? "application/octet-stream",
      "Content-Security-Policy": PAGE_POLICY,
      "Cache-Control": "no-store",
    });
    response.end(readFileSync(file));
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () => new Promise<void>((done) => server.close(() => done())),
  };
}

/**
 * The native side as the page sees it: answers per command or per bridge
 * method (a thrown value is the error text; anything unscripted answers
 * null), and every call recorded in order. The page reaches it through the
 * desktop shell's message handler, so the page's own transport runs too.
 */
export class FakeShell extends FakeTransport {
  /**
   * Answers every method of a scenario file (a path under tests/fixtures, or
   * absolute). Later `bridge` calls replace single methods.
   */
  scenario(path: string): this {
    const { methods } = loadScenario(resolve(FIXTURES_DIR, path));
    for (const [method, answer] of Object.entries(methods)) {
      this.bridge(method, async () => {
        if (answer.delay_ms) await new Promise((done) => setTimeout(done, answer.delay_ms));
        if (answer.error !== undefined) throw answer.error;
        return answer.result ?? null;
      });
    }
    return this;
  }

  bridgeCalls(method?: string): Record<string, unknown>[] {
    return this.callsOf("bridge_call").filter((args) => method === undefined || args.method === method);
  }

  /** One message from the page, answered in the desktop shell's reply form. */
  async handle(message: unknown): Promise<{ result?: unknown; error?: string }> {
    const { command, args } = (message ?? {}) as { command?: unknown; args?: unknown };
    try {
      const result = await this.invoke(String(command), (args ?? {}) as Record<string, unknown>);
      return { result: result === undefined ? null : result };
    } catch (error) {
      return { error: errorText(error) };
    }
  }

  /** Sends a notification to the page as the native side does. */
  async notify(page: Page, event: string, payload: unknown): Promise<void> {
    await page.evaluate(
      ([name, detail]) => {
        window.dispatchEvent(new CustomEvent(name as string, { detail }));
      },
      [NATIVE_EVENT_NAME, { event, payload }] as const,
    );
  }
}

/** One command the page sent to the native side, timed by the page's own clock (the fake one, when installed). */
export interface TimedCall {
  command: string;
  /** The bridge method of a `bridge_call`. */
  method?: string;
  /** The page's `performance.now()` when it sent the command... */
  sentAt: number;
  /** ...and when the answer reached it (absent while none has). */
  answeredAt?: number;
}

export interface OpenedPage {
  context: BrowserContext;
  page: Page;
  shell: FakeShell;
  /** Uncaught page errors and console errors, in order. */
  errors: string[];
  /** Content-security-policy violations the page reported. */
  violations(): Promise<string[]>;
  /**
   * The page's commands in the order sent, with the page's times. A test on
   * the fake clock measures a delay here, on the clock that timed it, rather
   * than by where its own steps of the clock happen to land.
   */
  timeline(): Promise<TimedCall[]>;
}

export interface OpenOptions {
  viewport?: { width: number; height: number };
  colorScheme?: "light" | "dark";
  shell?: FakeShell;
  /** Browser permissions granted to the page's origin (for instance "clipboard-read"). */
  permissions?: string[];
  /** Runs after the context exists and before the page loads (for instance, to install a fake clock). */
  beforeLoad?: (context: BrowserContext) => Promise<void>;
}

/** A new context and page with the fake shell installed, loaded from `url`, after its first render. */
export async function openPage(browser: Browser, url: string, options: OpenOptions = {}): Promise<OpenedPage> {
  const shell = options.shell ?? new FakeShell();
  const context = await browser.newContext({
    viewport: options.viewport ?? { width: 1280, height: 800 },
    colorScheme: options.colorScheme ?? "dark",
    permissions: options.permissions,
  });
  await context.exposeFunction("__holvaneFakeShell", (message: unknown) => shell.handle(message));
  await context.addInitScript(
    ([handlerName]) => {
      const w = window as unknown as Record<string, unknown>;
      const timeline: TimedCall[] = [];
      w.__shellTimeline = timeline;
      // `performance` is looked up at each call, so a fake clock installed
      // after this script times the calls too.
      const post = async (message: unknown) => {
        const { command, args } = (message ?? {}) as { command?: unknown; args?: { method?: unknown } };
        const call: TimedCall = { command: String(command), sentAt: performance.now() };
        if (typeof args?.method === "string") call.method = args.method;
        timeline.push(call);
        try {
          return await (w.__holvaneFakeShell as (message: unknown) => Promise<unknown>)(message);
        } finally {
          call.answeredAt = performance.now();
        }
      };
      w.webkit = { messageHandlers: { [handlerName]: { postMessage: post } } };
      const violations: string[] = [];
      w.__cspViolations = violations;
      document.addEventListener("securitypolicyviolation", (e) => {
        violations.push(`${e.violatedDirective} ${e.blockedURI}`);
      });
    },
    [NATIVE_HANDLER_NAME] as const,
  );
  await options.beforeLoad?.(context);
  const page = await context.newPage();
  const errors: string[] = [];
  page.on("pageerror", (error) => errors.push(`pageerror: ${error.message}`));
  // Failed loads are reported by address below; the browser's own request
  // for a favicon (the page has none) is not the page's.
  page.on("console", (message) => {
    if (message.type() === "error" && !message.text().startsWith("Failed to load resource")) {
      errors.push(`console: ${message.text()}`);
    }
  });
  page.on("response", (response) => {
    if (response.status() >= 400 && new URL(response.url()).pathname !== "/favicon.ico") {
      errors.push(`http ${response.status()}: ${response.url()}`);
    }
  });
  await page.goto(url);
  await page.waitForFunction(() => (document.getElementById("root")?.childElementCount ?? 0) > 0);
  return {
    context,
    page,
    shell,
    errors,
    violations: () => page.evaluate(() => (window as unknown as { __cspViolations: string[] }).__cspViolations),
    timeline: () => page.evaluate(() => (window as unknown as { __shellTimeline: TimedCall[] }).__shellTimeline),
  };
}

/** Saves a screenshot under SCREENSHOT_DIR and returns its path. */
export async function saveScreenshot(page: Page, name: string): Promise<string> {
  mkdirSync(SCREENSHOT_DIR, { recursive: true });
  const path = join(SCREENSHOT_DIR, `${name}.png`);
  await page.screenshot({ path });
  return path;
}

/**
 * For a test file: one server of `dir` and one browser for all its tests;
 * `open` gives a test a context of its own, closed when the test ends.
 */
export function browserSuite(dir: string) {
  let browser: Browser | undefined;
  let server: StaticServer | undefined;
  const contexts: BrowserContext[] = [];
  beforeAll(async () => {
    server = await serveDirectory(dir);
    browser = await launchChromium();
  });
  afterEach(async () => {
    for (const context of contexts.splice(0)) await context.close();
  });
  afterAll(async () => {
    await browser?.close();
    await server?.close();
  });
  return {
    async open(options?: OpenOptions): Promise<OpenedPage> {
      const opened = await openPage(browser!, server!.url, options);
      contexts.push(opened.context);
      return opened;
    },
  };
}
