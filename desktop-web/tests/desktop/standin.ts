// The outside servers for a real bridge: holvane-standin (the program form
// of testsupport's stand-ins) run by the test from a script, on loopback,
// with its own CA; its event log tells the test what the servers were
// asked, and holds the mails (magic links) the control plane would send.

import { type ChildProcess } from "node:child_process";
import { spawnGuarded } from "./reaper";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { REPO_DIR } from "./app";
import { waitUntil } from "../wait";

export const STANDIN_BIN = join(
  REPO_DIR,
  process.env.ASAN_DIR ?? "build/asan",
  "testsupport",
  "standin",
  "holvane-standin",
);

/** One line of the stand-in's event log. */
export interface StandInEvent {
  server: string;
  event: string;
  method?: string;
  target?: string;
  to?: string;
  link?: string;
}

/** The stand-ins' event log (holvane-standin's -log form, also holvane-meshlab's), read anew at each call. */
export class StandInLog {
  constructor(private readonly path: string) {}

  events(): StandInEvent[] {
    if (!existsSync(this.path)) return [];
    return readFileSync(this.path, "utf8")
      .split("\n")
      .filter((line) => line !== "")
      .map((line) => JSON.parse(line) as StandInEvent);
  }

  /** "METHOD /path" of every request to `server`, in order, queries left out (kept with `withQuery`). */
  requests(server = "", withQuery = false): string[] {
    return this.events()
      .filter((e) => e.event === "request" && (server === "" || e.server === server))
      .map((e) => `${e.method} ${withQuery ? (e.target ?? "") : (e.target ?? "").split("?")[0]}`);
  }

  /** Waits for the next mail to `to` after `seen` mails, and gives its sign-in link. */
  async mailTo(to: string, seen = 0): Promise<string> {
    let link = "";
    await waitUntil(() => {
      const mails = this.events().filter((e) => e.event === "mail" && e.to === to);
      link = mails[seen]?.link ?? "";
      return link !== "";
    }, 60_000);
    return link;
  }
}

export class StandIn extends StandInLog {
  private constructor(
    private readonly child: ChildProcess,
    private readonly dir: string,
    readonly controlURL: string,
    readonly serviceURL: string,
    /** The stand-ins' CA, for SSL_CERT_FILE. */
    readonly caFile: string,
    /** The update server's "https://127.0.0.1:<port>/downloads", when the script has one. */
    readonly updateURL: string,
  ) {
    super(join(dir, "events.jsonl"));
  }

  /** Starts the servers of `script` (testsupport/README.md has its form) and waits until they listen. */
  static async start(script: Record<string, unknown> = {}): Promise<StandIn> {
    if (!existsSync(STANDIN_BIN)) throw new Error(`${STANDIN_BIN} is missing: build it first (make build)`);
    const dir = mkdtempSync(join(tmpdir(), "hvs-"));
    writeFileSync(join(dir, "script.json"), JSON.stringify(script));
    const ready = join(dir, "ready.json");
    const child = spawnGuarded(
      STANDIN_BIN,
      [
        "-script",
        join(dir, "script.json"),
        "-ca-file",
        join(dir, "ca.pem"),
        "-ready-file",
        ready,
        "-log",
        join(dir, "events.jsonl"),
      ],
      { stdio: ["ignore", "ignore", "inherit"], env: { ...process.env, ASAN_OPTIONS: "detect_leaks=0" } },
      // In a session of its own the paced update of updater.test.ts never
      // showed its percentage (not understood yet); it starts nothing, so
      // its pid is all there is to end.
      false,
    );
    try {
      await waitUntil(() => existsSync(ready) || child.exitCode !== null, 60_000);
      if (!existsSync(ready)) throw new Error(`holvane-standin ended with ${child.exitCode}`);
      const where = JSON.parse(readFileSync(ready, "utf8")) as {
        control_url: string;
        service_url: string;
        update_url?: string;
      };
      return new StandIn(child, dir, where.control_url, where.service_url, join(dir, "ca.pem"), where.update_url ?? "");
    } catch (error) {
      child.kill("SIGKILL");
      rmSync(dir, { recursive: true, force: true });
      throw error;
    }
  }

  /** The environment that points a bridge at these servers. */
  bridgeEnv(): Record<string, string> {
    return { HOLVANE_CONTROL_URL: this.controlURL, HOLVANE_SERVICE_URL: this.serviceURL, SSL_CERT_FILE: this.caFile };
  }

  async stop(): Promise<void> {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      const ended = new Promise((done) => this.child.once("exit", done));
      this.child.kill("SIGTERM");
      await ended;
    }
    rmSync(this.dir, { recursive: true, force: true });
  }
}
