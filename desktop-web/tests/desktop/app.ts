// The real holvane-desktop (the sanitizer build) under test: a private home
// and XDG folders per app, Debian's WebKitWebDriver starting the program with
// --automation, the page driven through a session, and the program's X
// window found by its process id.

import { spawnSync, type ChildProcess, type SpawnSyncReturns } from "node:child_process";
import {
  chmodSync,
  copyFileSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  rmSync,
  symlinkSync,
  writeFileSync,
} from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import type { Display } from "./display";
import { waitUntil } from "../wait";
import { spawnGuarded, startTimeOf } from "./reaper";
import { WebDriverSession } from "./webdriver";

const webDir = fileURLToPath(new URL("../..", import.meta.url));
export const REPO_DIR = resolve(webDir, "..");
export const DIST_DIR = join(webDir, "dist");
/** Where tests leave screenshots of what they show. */
export const SCREENSHOT_DIR = join(REPO_DIR, "build", "desktop-screenshots");

/** The program under test: HOLVANE_DESKTOP_BIN, else the sanitizer build's. */
export const DESKTOP_BIN =
  process.env.HOLVANE_DESKTOP_BIN ??
  join(REPO_DIR, process.env.ASAN_DIR ?? "build/asan", "desktop-shell", "holvane-desktop");

export const AUTOMATION_ARG = "--automation";

/** The tests' own small X client ("another application": a close request, a held key grab). */
export const X11_PROBE = join(REPO_DIR, process.env.ASAN_DIR ?? "build/asan", "desktop-shell", "holvane-x11-probe");

/** The stand-in bridge program (see its header for what it can be told). */
export const FAKE_BRIDGE = join(webDir, "tests", "desktop", "fake-bridge.mjs");
/** The real bridge the build placed beside the program. */
export const REAL_BRIDGE = join(dirname(DESKTOP_BIN), "holvane-desktop-bridge");

/** Longest wait for a start-up step (the driver, the program, its window, the page's first render). */
const LAUNCH_WAIT_MS = 60_000;

/** The folders a run of the program gets to itself. */
export interface AppDirs {
  root: string;
  home: string;
  runtime: string;
  env: Record<string, string>;
}

/**
 * A private HOME and XDG folders (the instance socket, web view data and
 * cache live there), removed by `removeDirs`. The environment keeps what
 * the sanitizers and the X display need and drops the caller's session.
 */
export function makeDirs(display: Display | null, extraEnv: Record<string, string> = {}): AppDirs {
  const root = mkdtempSync(join(tmpdir(), "hvd-"));
  const home = join(root, "home");
  const runtime = join(root, "run");
  for (const dir of [home, runtime, join(home, "data"), join(home, "config"), join(home, "cache")]) {
    mkdirSync(dir, { recursive: true });
  }
  chmodSync(runtime, 0o700);
  const env: Record<string, string> = {
    PATH: process.env.PATH ?? "/usr/bin:/bin",
    HOME: home,
    XDG_RUNTIME_DIR: runtime,
    XDG_DATA_HOME: join(home, "data"),
    XDG_CONFIG_HOME: join(home, "config"),
    XDG_CACHE_HOME: join(home, "cache"),
    TMPDIR: root,
    // No GPU here: WebKit's software compositing would keep a core busy.
    WEBKIT_DISABLE_COMPOSITING_MODE: "1",
    // GTK and WebKit keep memory to the end on purpose; the C++ tests check
    // our own code for leaks.
    ASAN_OPTIONS: "detect_leaks=0:abort_on_error=1",
    UBSAN_OPTIONS: "print_stacktrace=1:halt_on_error=1",
    NO_AT_BRIDGE: "1",
    // A session bus nobody listens on: without one GLib would start a bus
    // of its own for the display (dbus-launch), which outlives the test.
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(root, "no-session-bus")}`,
    ...extraEnv,
  };
  if (display) env.DISPLAY = display.name;
  return { root, home, runtime, env };
}

/** Removes the folders; whatever ran in them has ended (DesktopApp.close waits for all of it). */
export function removeDirs(dirs: AppDirs): void {
  rmSync(dirs.root, { recursive: true, force: true });
}

export interface RunResult {
  code: number | null;
  stdout: string;
  stderr: string;
}

/** Runs the program to its end (a second start, a start without a display). */
export function runProgram(args: string[], env: Record<string, string>, binary = DESKTOP_BIN): RunResult {
  const run = spawnSync(binary, args, { env, encoding: "utf8", timeout: 60_000 });
  return { code: run.status, stdout: run.stdout, stderr: run.stderr };
}

/**
 * What a finished run says of itself, for an assertion's message: the
 * spawn's own error when the program did not start at all (status null: not
 * found, not executable, or behind a folder the user may not enter), the
 * signal that ended it, and its standard error.
 */
export function runReport(run: SpawnSyncReturns<string>): string {
  const parts = [
    run.error && `did not start: ${run.error.message}`,
    run.signal && `ended by ${run.signal}`,
    run.stderr,
  ];
  return parts.filter((part) => part).join("\n");
}

async function freePort(): Promise<number> {
  return new Promise((done, fail) => {
    const server = createServer();
    server.once("error", fail);
    server.listen(0, "127.0.0.1", () => {
      const port = (server.address() as { port: number }).port;
      server.close(() => done(port));
    });
  });
}

function childrenOf(pid: number): number[] {
  const run = spawnSync("ps", ["--ppid", String(pid), "-o", "pid="], { encoding: "utf8" });
  return run.stdout
    .split("\n")
    .map((line) => Number(line.trim()))
    .filter((n) => n > 0);
}

/** Every process below `pid`: its children, theirs, and so on. */
function descendantsOf(pid: number): number[] {
  return childrenOf(pid).flatMap((child) => [child, ...descendantsOf(child)]);
}

/** True while `pid` runs (and is no zombie). */
export function alive(pid: number): boolean {
  const run = spawnSync("ps", ["-o", "stat=", "-p", String(pid)], { encoding: "utf8" });
  return run.status === 0 && !run.stdout.trim().startsWith("Z");
}

/**
 * A process as it was seen: process ids wrap within minutes on a loaded
 * machine, so one that ended may be another program's by the time it is
 * ended here (another test's, or another run's). Its start time tells them apart.
 */
interface SeenProcess {
  pid: number;
  start: string | undefined;
}

function seen(pid: number): SeenProcess {
  return { pid, start: startTimeOf(pid) };
}

/** True while the process seen still holds its id. */
function stillThere(p: SeenProcess): boolean {
  return p.start !== undefined && startTimeOf(p.pid) === p.start;
}

/**
 * The live processes (zombies left out) of process group `pgid`, read from
 * /proc: whatever the driver started and all they started in turn, also
 * those whose parent has ended, unless they left the group.
 */
export function groupMembers(pgid: number): SeenProcess[] {
  const members: SeenProcess[] = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    let stat: string;
    try {
      stat = readFileSync(`/proc/${entry}/stat`, "utf8");
    } catch {
      continue;
    }
    // After the name in parentheses: state, ppid, pgrp, ... field 22 the start time.
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    if (Number(fields[2]) === pgid && fields[0] !== "Z") members.push({ pid: Number(entry), start: fields[19] });
  }
  return members;
}

/** Sends SIGKILL to `pid`; one that has ended meanwhile (ESRCH) is already gone. */
export function killIfRunning(pid: number): void {
  try {
    process.kill(pid, "SIGKILL");
  } catch (error) {
    if ((error as NodeJS.ErrnoException).code !== "ESRCH") throw error;
  }
}

/**
 * Ends the driver and everything it started, and waits until they have all
 * gone: the program's helpers (WebKit's processes, the bridge) outlive it
 * for a moment and write in its home, which goes next. They are found in
 * the driver's process group, which the program and all it starts stay in,
 * also what started after an earlier look (the bridge starts at the page's
 * first call) and what lost its parent; `seenBelow`, the processes once
 * seen below the program, are added should one have left the group. Only
 * processes that still hold their ids are ended.
 */
async function endDriverAndProgram(driver: ChildProcess, seenBelow: SeenProcess[]): Promise<void> {
  const group = driver.pid!;
  const left = () => [
    ...seenBelow.filter((p) => stillThere(p) && alive(p.pid)),
    ...groupMembers(group).filter((p) => p.pid !== group),
  ];
  // Each look ends what it finds: a helper that was starting when the one
  // before looked is ended by the next.
  const endLeft = () => {
    const found = left();
    for (const p of found) if (stillThere(p)) killIfRunning(p.pid);
    return found.length === 0;
  };
  await waitUntil(endLeft, 30_000).catch(() => {
    throw new Error(`processes of the program still run after SIGKILL: ${left().map((p) => p.pid)}`);
  });
  if (driver.exitCode === null && driver.signalCode === null) {
    const ended = new Promise((done) => driver.once("exit", done));
    driver.kill("SIGTERM");
    await Promise.race([ended, new Promise((done) => setTimeout(done, 5_000))]);
    if (driver.exitCode === null && driver.signalCode === null) {
      driver.kill("SIGKILL");
      await ended;
    }
  }
}

/** A scenario answer as the stand-in bridge reads it (tests/fixtures/README.md, and its own keys). */
export type BridgeAnswer = Record<string, unknown>;

export interface BridgeOptions {
  /** Answers per method. */
  methods?: Record<string, BridgeAnswer>;
  /** Scenario files merged in first (tests/fixtures). */
  include?: string[];
  /** What lies beside the program as its bridge: the stand-in (default), the build's real bridge, nothing, or a file that cannot run. */
  program?: "stand-in" | "real" | "missing" | "not-executable";
  /** The stand-in exits after reading this many lines (0: at once). */
  exitAfter?: number;
  /** With the real bridge: the command that runs it (`ip netns exec <ns>`, say), which must exec it. */
  command?: string[];
}

/**
 * What a launch gets unless it says otherwise. The real bridge is not used:
 * it would reach for servers, the daemon and the keyring, and go on writing
 * in the home after the program ended.
 */
const SIGNED_OUT: BridgeOptions = { methods: { "auth.status": { result: { authenticated: false } } } };

/**
 * Puts a copy of the program in a folder of its own with the stand-in bridge
 * beside it (the program looks for its bridge in its own folder, with links
 * resolved, so the program is copied and the bridge linked), and points the
 * stand-in at its scenario and log through the environment.
 */
export function placeWithBridge(dirs: AppDirs, bridge: BridgeOptions = SIGNED_OUT): string {
  const bin = join(dirs.root, "bin");
  mkdirSync(bin, { recursive: true });
  const program = join(bin, "holvane-desktop");
  // A second launch in the same folders runs the copy already there.
  if (!existsSync(program)) {
    copyFileSync(DESKTOP_BIN, program);
    chmodSync(program, 0o755);
  }
  const beside = join(bin, "holvane-desktop-bridge");
  rmSync(beside, { force: true });
  if ((bridge.program ?? "stand-in") === "stand-in") symlinkSync(FAKE_BRIDGE, beside);
  if (bridge.program === "real" && !bridge.command?.length) symlinkSync(REAL_BRIDGE, beside);
  if (bridge.program === "real" && bridge.command?.length) {
    const words = [...bridge.command, REAL_BRIDGE].map((w) => `'${w.replaceAll("'", "'\\''")}'`);
    writeFileSync(beside, `#!/bin/sh\nexec ${words.join(" ")} "$@"\n`, { mode: 0o755 });
  }
  if (bridge.program === "not-executable") writeFileSync(beside, "#!/bin/sh\n", { mode: 0o644 });
  const scenario = join(dirs.root, "scenario.json");
  writeFileSync(scenario, JSON.stringify({ include: bridge.include ?? [], methods: bridge.methods ?? {} }));
  dirs.env.HOLVANE_FAKE_BRIDGE_SCENARIO = scenario;
  dirs.env.HOLVANE_FAKE_BRIDGE_LOG = join(dirs.root, "bridge.log");
  if (bridge.exitAfter !== undefined) dirs.env.HOLVANE_FAKE_BRIDGE_EXIT_AFTER = String(bridge.exitAfter);
  return program;
}

export interface LaunchOptions {
  /** Program arguments after --automation. */
  args?: string[];
  /** Added to the program's environment. */
  env?: Record<string, string>;
  /** Folders to reuse (a second launch in the same home). */
  dirs?: AppDirs;
  /** The stand-in bridge beside the program (default: signed out, nothing else scripted). */
  bridge?: BridgeOptions;
}

/** One event of the stand-in bridge's log. */
export interface BridgeEvent {
  event: "start" | "line";
  pid?: number;
  line?: string;
  /** Wall-clock milliseconds. */
  ts: number;
}

/** One running program with its driver and session. */
export class DesktopApp {
  private constructor(
    readonly display: Display,
    readonly dirs: AppDirs,
    private readonly ownsDirs: boolean,
    /** The program the driver started. */
    readonly binary: string,
    private readonly driver: ChildProcess,
    readonly driverUrl: string,
    readonly session: WebDriverSession,
    /** The program's process id. */
    readonly pid: number,
    /** The window's X id. */
    readonly window: string,
    private readonly driverLog: string[],
  ) {
    this.program = seen(pid);
  }

  private readonly orphans: SeenProcess[] = [];
  private readonly program: SeenProcess;

  /** The processes below the program while it runs. */
  private descendants(): SeenProcess[] {
    return stillThere(this.program) ? descendantsOf(this.pid).map(seen) : [];
  }

  static async launch(display: Display, options: LaunchOptions = {}): Promise<DesktopApp> {
    if (!existsSync(DESKTOP_BIN)) throw new Error(`${DESKTOP_BIN} is missing: build it first (make build)`);
    const dirs = options.dirs ?? makeDirs(display, options.env);
    const binary = placeWithBridge(dirs, options.bridge ?? SIGNED_OUT);
    const port = await freePort();
    const log: string[] = [];
    const driver = spawnGuarded("WebKitWebDriver", [`--port=${port}`], {
      env: dirs.env,
      stdio: ["ignore", "pipe", "pipe"],
    });
    driver.stdout!.on("data", (chunk: Buffer) => log.push(chunk.toString()));
    driver.stderr!.on("data", (chunk: Buffer) => log.push(chunk.toString()));
    const driverUrl = `http://127.0.0.1:${port}`;
    let pid: number | undefined;
    try {
      await waitUntil(async () => {
        try {
          await fetch(`${driverUrl}/status`, { signal: AbortSignal.timeout(2_000) });
          return true;
        } catch {
          return false;
        }
      }, LAUNCH_WAIT_MS);
      const session = await WebDriverSession.create(driverUrl, {
        binary,
        args: [AUTOMATION_ARG, ...(options.args ?? [])],
      });
      pid = childrenOf(driver.pid!).find((child) => alive(child));
      if (pid === undefined) throw new Error("the driver started no program");
      const programPid = pid;
      let window = "";
      await waitUntil(() => {
        try {
          window = display.x("xdotool", ["search", "--onlyvisible", "--pid", String(programPid)]).split("\n")[0] ?? "";
        } catch {
          window = "";
        }
        return window !== "";
      }, LAUNCH_WAIT_MS);
      const app = new DesktopApp(
        display,
        dirs,
        !options.dirs,
        binary,
        driver,
        driverUrl,
        session,
        programPid,
        window,
        log,
      );
      await app.waitForPage();
      return app;
    } catch (error) {
      await endDriverAndProgram(driver, pid === undefined ? [] : [seen(pid)]);
      if (!options.dirs) removeDirs(dirs);
      throw new Error(`launch failed: ${String(error)}\n${log.join("")}`, { cause: error });
    }
  }

  /** Waits until the page's first render is on screen. */
  async waitForPage(): Promise<void> {
    await waitUntil(async () => {
      try {
        return await this.session.execute<boolean>(
          "return (document.getElementById('root')?.childElementCount ?? 0) > 0",
        );
      } catch {
        return false;
      }
    }, LAUNCH_WAIT_MS);
  }

  /** Posts one message to the shell as the page's transport does (with the launch token, unless told otherwise). */
  post(message: Record<string, unknown>, withToken = true): Promise<unknown> {
    return this.session.executeAsync(
      `const [message, withToken, done] = arguments;
       const full = withToken ? { ...message, token: window.__HOLVANE_SHELL_TOKEN__ } : message;
       window.webkit.messageHandlers.holvane.postMessage(full).then(done, (e) => done({ rejected: String(e) }));`,
      [message, withToken],
    );
  }

  /** Runs one native command: its {result} or {error} reply. */
  invoke(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
    return this.post({ command, args });
  }

  /** One bridge method through bridge_call, as the page calls it. */
  bridgeCall(method: string, params: unknown = {}): Promise<unknown> {
    return this.invoke("bridge_call", { method, params });
  }

  /** What the stand-in bridge logged: its starts and every line it read. */
  bridgeLog(): BridgeEvent[] {
    const path = join(this.dirs.root, "bridge.log");
    if (!existsSync(path)) return [];
    return readFileSync(path, "utf8")
      .split("\n")
      .filter((line) => line !== "")
      .map((line) => JSON.parse(line) as BridgeEvent);
  }

  /** The program's own children that run the bridge (the build's real one, or the stand-in), by pid. */
  bridgePids(): number[] {
    return childrenOf(this.pid).filter((pid) => {
      const run = spawnSync("ps", ["-o", "args=", "-p", String(pid)], { encoding: "utf8" });
      return /holvane-desktop-bridge|fake-bridge/.test(run.stdout) && alive(pid);
    });
  }

  /** The request lines the stand-in read, in order. */
  bridgeLines(): string[] {
    return this.bridgeLog()
      .filter((e) => e.event === "line")
      .map((e) => e.line ?? "");
  }

  /** Starts recording the shell's notifications in the page. */
  async recordNotifications(): Promise<void> {
    await this.session.execute(
      `window.__notes = [];
       window.addEventListener("holvane:shell", (e) => window.__notes.push(e.detail));`,
    );
  }

  notifications(): Promise<Array<{ event: string; payload: unknown }>> {
    return this.session.execute("return window.__notes");
  }

  /** A second start of the program in the same home and display. */
  secondStart(args: string[]): RunResult {
    return runProgram(args, this.dirs.env, this.binary);
  }

  /** X window property text (xprop), e.g. "_NET_WM_STATE". */
  property(name: string): string {
    return this.display.x("xprop", ["-id", this.window, name]);
  }

  /** The window's outer size and position as the X server sees it. */
  geometry(): { x: number; y: number; width: number; height: number } {
    const text = this.display.x("xdotool", ["getwindowgeometry", "--shell", this.window]);
    const value = (key: string) => Number(new RegExp(`^${key}=(\\d+)$`, "m").exec(text)?.[1]);
    return { x: value("X"), y: value("Y"), width: value("WIDTH"), height: value("HEIGHT") };
  }

  /** Where an element of the page is on the screen: the centre of its box. */
  async screenPoint(css: string): Promise<{ x: number; y: number }> {
    const box = await this.session.execute<{ x: number; y: number; width: number; height: number } | null>(
      `const r = document.querySelector(arguments[0])?.getBoundingClientRect();
       return r ? { x: r.x, y: r.y, width: r.width, height: r.height } : null;`,
      [css],
    );
    if (!box) throw new Error(`no element ${css} in the page`);
    const g = this.geometry();
    return { x: g.x + box.x + box.width / 2, y: g.y + box.y + box.height / 2 };
  }

  activeWindow(): string {
    return this.display.x("xdotool", ["getactivewindow"]);
  }

  driverOutput(): string {
    return this.driverLog.join("");
  }

  /** Ends the session, the program and the driver, and removes the folders this app made. */
  /** Kills the program as `kill -9` would; close() still ends what it left running. */
  kill(): void {
    this.orphans.push(...this.descendants());
    if (stillThere(this.program)) process.kill(this.pid, "SIGKILL");
  }

  async close(): Promise<void> {
    const seenBelow = [this.program, ...this.descendants(), ...this.orphans.splice(0)];
    await this.session.delete();
    await waitUntil(() => !(stillThere(this.program) && alive(this.pid)), 5_000).catch(() => {});
    await endDriverAndProgram(this.driver, seenBelow);
    if (this.ownsDirs) removeDirs(this.dirs);
  }
}
