// A thin W3C WebDriver client over fetch: what the desktop tests need of
// Debian's WebKitWebDriver (sessions that start our own program, scripts,
// elements, keys, screenshots, the window's rectangle), nothing more.

/** A refusal of the driver: its W3C error code and message. */
export class WebDriverError extends Error {
  constructor(
    readonly code: string,
    message: string,
  ) {
    super(`${code}: ${message}`);
  }
}

/** The W3C key for an element reference in JSON. */
const ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecc";

export interface ElementRef {
  [ELEMENT_KEY]: string;
}

export interface WindowRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

async function request(url: string, method: string, body?: unknown, timeoutMs = 120_000): Promise<unknown> {
  const response = await fetch(url, {
    method,
    headers: body === undefined ? undefined : { "Content-Type": "application/json; charset=utf-8" },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(timeoutMs),
  });
  const text = await response.text();
  let parsed: { value?: unknown };
  try {
    parsed = JSON.parse(text) as { value?: unknown };
  } catch {
    throw new WebDriverError("invalid response", `${method} ${url}: HTTP ${response.status}: ${text.slice(0, 200)}`);
  }
  const value = parsed.value as { error?: unknown; message?: unknown } | null | undefined;
  // Refusals come with an error status; a script's own value may well hold "error".
  if (!response.ok) {
    throw new WebDriverError(String(value?.error ?? response.status), String(value?.message ?? text));
  }
  return parsed.value;
}

export interface BrowserOptions {
  /** The program the driver starts. */
  binary: string;
  /** Its arguments. */
  args: string[];
}

export class WebDriverSession {
  private constructor(
    readonly base: string,
    readonly id: string,
  ) {}

  /** Asks the driver at `driverUrl` for a new session, which starts `options.binary`. */
  static async create(driverUrl: string, options: BrowserOptions): Promise<WebDriverSession> {
    const value = (await request(`${driverUrl}/session`, "POST", {
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: options.binary, args: options.args } } },
    })) as { sessionId: string };
    return new WebDriverSession(`${driverUrl}/session/${value.sessionId}`, value.sessionId);
  }

  private call(method: string, path: string, body?: unknown): Promise<unknown> {
    return request(`${this.base}${path}`, method, body);
  }

  async url(): Promise<string> {
    return (await this.call("GET", "/url")) as string;
  }

  async title(): Promise<string> {
    return (await this.call("GET", "/title")) as string;
  }

  /** Runs `script` (a function body; its arguments are `arguments[...]`) and gives its return value. */
  execute<T = unknown>(script: string, args: unknown[] = []): Promise<T> {
    return this.call("POST", "/execute/sync", { script, args }) as Promise<T>;
  }

  /** Runs `script` with a callback as its last argument, and gives what the callback was called with. */
  executeAsync<T = unknown>(script: string, args: unknown[] = []): Promise<T> {
    return this.call("POST", "/execute/async", { script, args }) as Promise<T>;
  }

  /** Sets the time an async script may take before the driver gives up. */
  async setScriptTimeout(ms: number): Promise<void> {
    await this.call("POST", "/timeouts", { script: ms });
  }

  async find(css: string): Promise<ElementRef> {
    return (await this.call("POST", "/element", { using: "css selector", value: css })) as ElementRef;
  }

  async click(element: ElementRef): Promise<void> {
    await this.call("POST", `/element/${element[ELEMENT_KEY]}/click`, {});
  }

  async sendKeys(element: ElementRef, text: string): Promise<void> {
    await this.call("POST", `/element/${element[ELEMENT_KEY]}/value`, { text });
  }

  async text(element: ElementRef): Promise<string> {
    return (await this.call("GET", `/element/${element[ELEMENT_KEY]}/text`)) as string;
  }

  /** The view as a PNG. */
  async screenshot(): Promise<Buffer> {
    return Buffer.from((await this.call("GET", "/screenshot")) as string, "base64");
  }

  async windowRect(): Promise<WindowRect> {
    return (await this.call("GET", "/window/rect")) as WindowRect;
  }

  /** Ends the session; the driver closes the program. */
  async delete(): Promise<void> {
    await request(this.base, "DELETE", undefined, 30_000).catch(() => {});
  }
}
