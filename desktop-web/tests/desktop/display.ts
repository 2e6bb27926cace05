// A private X display for the real-window tests: Xvfb on a display number
// it picks itself (-displayfd), with openbox managing the windows (focus,
// stacking, the size hints, _NET_WM_STATE), and the X tools the tests read
// the windows with (xdotool, xwininfo, xprop).

import { spawnSync, type ChildProcess } from "node:child_process";
import { spawnGuarded } from "./reaper";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { waitUntil } from "../wait";

export interface Display {
  /** ":N" */
  name: string;
  /** Runs an X tool on this display; gives its standard output (trimmed) or throws with its error. */
  x(tool: string, args: string[]): string;
  stop(): Promise<void>;
}

function stopProcess(child: ChildProcess): Promise<void> {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((done) => {
    child.once("exit", () => done());
    child.kill("SIGTERM");
    setTimeout(() => child.kill("SIGKILL"), 5_000).unref();
  });
}

/** Drags with the primary button from (x, y) by (dx, dy), in steps, as a hand would. */
export function drag(display: Display, x: number, y: number, dx: number, dy: number): void {
  const steps = [0.25, 0.5, 0.75, 1];
  display.x("xdotool", ["mousemove", String(x), String(y), "sleep", "0.3", "mousedown", "1", "sleep", "0.2"]);
  for (const s of steps) {
    display.x("xdotool", ["mousemove", String(Math.round(x + dx * s)), String(Math.round(y + dy * s)), "sleep", "0.1"]);
  }
  display.x("xdotool", ["sleep", "0.2", "mouseup", "1"]);
}

/** Clicks the primary button at (x, y) on the screen, `count` times in a row, with `keys` held ("ctrl", "shift+alt"). */
export function clickAt(display: Display, x: number, y: number, options: { keys?: string; count?: number } = {}): void {
  const click = ["click", "--repeat", String(options.count ?? 1), "--delay", "80", "1"];
  const keys = options.keys ? options.keys.split("+") : [];
  display.x("xdotool", [
    "mousemove",
    String(Math.round(x)),
    String(Math.round(y)),
    "sleep",
    "0.2",
    ...keys.flatMap((k) => ["keydown", k]),
    ...click,
    ...keys.flatMap((k) => ["keyup", k]),
  ]);
}

/** Starts Xvfb and openbox; resolves once the window manager runs. */
export async function startDisplay(): Promise<Display> {
  const home = mkdtempSync(join(tmpdir(), "hvx-"));
  // The display number arrives on fd 3 once the server accepts clients.
  const xvfb = spawnGuarded(
    "Xvfb",
    ["-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"],
    {
      stdio: ["ignore", "ignore", "ignore", "pipe"],
    },
  );
  const number = await new Promise<string>((resolve, reject) => {
    let text = "";
    const timer = setTimeout(() => reject(new Error("Xvfb did not report its display")), 30_000);
    xvfb.stdio[3]!.on("data", (chunk: Buffer) => {
      text += chunk.toString();
      if (text.includes("\n")) {
        clearTimeout(timer);
        resolve(text.trim());
      }
    });
    xvfb.once("exit", (code) => reject(new Error(`Xvfb ended with ${code}`)));
  });
  const name = `:${number}`;
  const env = { ...process.env, DISPLAY: name, HOME: home };
  const x = (tool: string, args: string[]): string => {
    const run = spawnSync(tool, args, { env, encoding: "utf8", timeout: 30_000 });
    if (run.status !== 0)
      throw new Error(`${tool} ${args.join(" ")}: ${run.stderr || run.error?.message || run.status}`);
    return run.stdout.trim();
  };
  const openbox = spawnGuarded("openbox", [], { env, stdio: "ignore" });
  // openbox announces itself on the root window once it manages windows.
  await waitUntil(() => {
    try {
      return /window id/.test(x("xprop", ["-root", "_NET_SUPPORTING_WM_CHECK"]));
    } catch {
      return false;
    }
  }, 30_000);
  return {
    name,
    x,
    async stop() {
      await stopProcess(openbox);
      await stopProcess(xvfb);
      rmSync(home, { recursive: true, force: true });
    },
  };
}
