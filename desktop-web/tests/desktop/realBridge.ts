// The real holvane-desktop-bridge as a child of the test, spoken to in its
// JSON lines exactly as the shell does: for Chromium, whose page has no
// shell, its bridge_call goes here. A child that ended is replaced by a new
// one at the next call, as the shell replaces its own.

import { type ChildProcess } from "node:child_process";
import { spawnGuarded } from "./reaper";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { REPO_DIR } from "./app";

export const BRIDGE_BIN = join(
  REPO_DIR,
  process.env.ASAN_DIR ?? "build/asan",
  "daemon",
  "cmd",
  "holvane-desktop-bridge",
  "holvane-desktop-bridge",
);

type Pending = { resolve: (value: unknown) => void; reject: (error: string) => void };

export class RealBridge {
  private child: ChildProcess | undefined;
  private pending = new Map<string, Pending>();
  private nextId = 1;

  /** `command` runs before the bridge program (another namespace, say), which keeps the pid through exec. */
  constructor(
    private readonly env: Record<string, string>,
    private readonly command: string[] = [],
  ) {}

  /** One bridge method; its error text is thrown as it stands. */
  call(method: string, params: unknown): Promise<unknown> {
    const child = this.running();
    const id = String(this.nextId++);
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      child.stdin!.write(JSON.stringify({ id, method, params }) + "\n");
    });
  }

  private running(): ChildProcess {
    if (this.child && this.child.exitCode === null && this.child.signalCode === null) return this.child;
    const [program, ...args] = [...this.command, BRIDGE_BIN];
    const child = spawnGuarded(program, args, { env: this.env, stdio: ["pipe", "pipe", "inherit"] });
    // A line written to a child that was killed but not yet reaped fails;
    // the call then ends with the child's exit, as the shell's does.
    child.stdin!.on("error", () => {});
    createInterface({ input: child.stdout! }).on("line", (line) => {
      const answer = JSON.parse(line) as { id: string; result?: unknown; error?: string };
      const waiting = this.pending.get(answer.id);
      this.pending.delete(answer.id);
      if (answer.error !== undefined) waiting?.reject(answer.error);
      else waiting?.resolve(answer.result ?? null);
    });
    child.once("exit", () => {
      for (const waiting of this.pending.values()) waiting.reject("desktop bridge exited");
      this.pending.clear();
    });
    this.child = child;
    return child;
  }

  /** The bridge process that runs now, if one does (its pid is the program's: the command execs it). */
  pid(): number | undefined {
    const child = this.child;
    return child && child.exitCode === null && child.signalCode === null ? child.pid : undefined;
  }

  async stop(): Promise<void> {
    const child = this.child;
    if (!child || child.exitCode !== null || child.signalCode !== null) return;
    const ended = new Promise((done) => child.once("exit", done));
    child.stdin!.end();
    const kill = setTimeout(() => child.kill("SIGKILL"), 10_000);
    await ended;
    clearTimeout(kill);
  }
}
