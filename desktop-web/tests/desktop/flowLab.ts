// The mesh lab for the flow's voice half: holvane-meshlab (testsupport) run
// by the test as root, with both daemons of the build in network namespaces
// of their own (A for the user at the window, B for a second user whom the
// test drives over bridge request lines), each with a PulseAudio server and
// a Secret Service (gnome-keyring on a session bus of its own) for its
// bridge's credentials, and ICE off so that the only path between them is
// the lab's DERP relay. Started as `make run` starts it (`LabOptions`), it
// also seeds a lobby, connects the daemons, lets ICE find the direct path
// and has B wait in the seeded voice room. The stand-ins (control plane, relay, service API)
// live in the lab's hub namespace; a bridge reaches them, and its daemon,
// only from its side's namespace, so it is started through `ip netns exec`.
// The lab takes commands on its standard input (stop and start a side's
// daemon, answered by a line each), and removes everything it made when it
// is stopped, by its pid, or when that input ends (the test has gone).

import { spawnSync, type ChildProcess } from "node:child_process";
import { spawnGuarded } from "./reaper";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { REPO_DIR } from "./app";
import { StandInLog } from "./standin";
import { waitUntil } from "../wait";

const build = join(REPO_DIR, process.env.ASAN_DIR ?? "build/asan");
export const MESHLAB_BIN = join(build, "testsupport", "meshlab", "holvane-meshlab");
export const HOLVANED_BIN = join(build, "daemon", "cmd", "holvaned", "holvaned");
export const IPC_BIN = join(build, "testsupport", "ipc_client", "holvane-ipc");
const PULSEAUDIO = "/usr/bin/pulseaudio";
const KEYRING = "/usr/bin/gnome-keyring-daemon";

export type Side = "A" | "B";

/** One side as holvane-meshlab's ready line names it. */
interface LabSide {
  ns: string;
  user: string;
  /** The user's sign-in token at the lab's control plane. */
  token: string;
  state_dir: string;
  socket: string;
  ipc_key: string;
  /** The side's Secret Service: gnome-keyring on a session bus of its own, with its own HOME. */
  keyring: { home: string; bus: string };
}

interface Ready {
  control_url: string;
  ca_file: string;
  service_url: string;
  relay_url: string;
  sides: Record<Side, LabSide>;
}

/** Why the lab cannot run here, or null when it can. */
export function labUnavailable(): string | null {
  if (process.getuid?.() !== 0) return "the mesh lab needs root (network namespaces)";
  if (!existsSync(PULSEAUDIO)) return "no pulseaudio";
  if (!existsSync(KEYRING)) return "no gnome-keyring";
  if (!existsSync(MESHLAB_BIN)) return `${MESHLAB_BIN} is missing: build it first (make build)`;
  return null;
}

/** How the lab starts beyond its defaults (holvane-meshlab's options). */
export interface LabOptions {
  /** A stand-in script whose users and lobbies the stand-ins start with too (-seed). */
  seed?: string;
  /** The daemons connect and enter the lab's network (-connect). */
  connect?: boolean;
  /** The side whose daemon joins voice in the seeded voice room, its tone heard (-voice; with connect). */
  voice?: Side;
  /** ICE between the daemons, so that a validated direct path takes over from the relay. */
  ice?: boolean;
}

/** A command's answer line (holvane-meshlab -commands). */
interface Answer {
  command: string;
  ok: boolean;
  status?: number;
  error?: string;
}

export class VoiceLab extends StandInLog {
  /** Lines of the lab's standard output after its ready line, each taken by the command that waits for it. */
  private readonly answers: string[] = [];
  private waiting: ((line: string) => void) | null = null;

  private constructor(
    private readonly child: ChildProcess,
    private readonly dir: string,
    private readonly ready: Ready,
  ) {
    super(join(dir, "events.jsonl"));
    let first = true;
    createInterface({ input: child.stdout! }).on("line", (line) => {
      if (first) return void (first = false); // the ready line, also in the ready file
      const take = this.waiting;
      this.waiting = null;
      if (take) take(line);
      else this.answers.push(line);
    });
  }

  /** Builds the lab and starts the daemons of `daemons` (not yet connected); fails with the lab's output. */
  static async start(daemons: "A" | "AB" = "AB", options: LabOptions = {}): Promise<VoiceLab> {
    const dir = mkdtempSync(join(tmpdir(), "hvl-"));
    const readyFile = join(dir, "lab.json");
    let output = "";
    const child = spawnGuarded(
      MESHLAB_BIN,
      [
        ...["-holvaned", HOLVANED_BIN, "-daemons", daemons, "-audio", "-keyring", "-commands"],
        ...(options.ice ? [] : ["-disable-ice"]),
        ...(options.connect ? ["-connect"] : []),
        ...(options.seed ? ["-seed", options.seed] : []),
        ...(options.voice ? ["-voice", options.voice] : []),
        ...["-ready-file", readyFile, "-log", join(dir, "events.jsonl")],
      ],
      { stdio: ["pipe", "pipe", "pipe"], env: { ...process.env, ASAN_OPTIONS: "detect_leaks=0" } },
    );
    child.stderr!.on("data", (chunk: Buffer) => (output += chunk.toString()));
    try {
      // Namespaces, coturn, two sound servers and two sanitizer-built daemons.
      await waitUntil(() => existsSync(readyFile) || child.exitCode !== null, 120_000);
      if (!existsSync(readyFile)) throw new Error(`holvane-meshlab ended with ${child.exitCode}:\n${output}`);
      return new VoiceLab(child, dir, JSON.parse(readFileSync(readyFile, "utf8")) as Ready);
    } catch (error) {
      await stopChild(child);
      rmSync(dir, { recursive: true, force: true });
      throw error;
    }
  }

  /** Stops the side's daemon (SIGTERM, waited for); its exit status. */
  async stopDaemon(side: Side): Promise<number> {
    return (await this.command(`stop ${side}`)).status ?? -1;
  }

  /** Starts the side's daemon again on its folder (state, socket and key kept); returns once it serves. */
  async startDaemon(side: Side): Promise<void> {
    await this.command(`start ${side}`);
  }

  /** The process id of the side's daemon (the one that serves its socket), to hold it still. */
  daemonPid(side: Side): number {
    const socket = this.ready.sides[side].socket;
    for (const entry of readdirSync("/proc")) {
      if (!/^\d+$/.test(entry)) continue;
      let args: string[];
      try {
        args = readFileSync(`/proc/${entry}/cmdline`, "utf8").split("\0");
      } catch {
        continue;
      }
      const at = args.indexOf("-socket");
      if (args[0]?.endsWith("holvaned") && at >= 0 && args[at + 1] === socket) return Number(entry);
    }
    throw new Error(`no daemon serves ${socket}`);
  }

  /** One command line to the lab, and its answer; a failed command throws its error. */
  private async command(line: string): Promise<Answer> {
    const answer = new Promise<string>((done) => {
      const ready = this.answers.shift();
      if (ready !== undefined) done(ready);
      else this.waiting = done;
    });
    this.child.stdin!.write(line + "\n");
    // A daemon stops within 30 s, and a sanitizer-built one starts within as long.
    let timer: NodeJS.Timeout | undefined;
    const late = new Promise<never>((_, fail) => {
      timer = setTimeout(() => fail(new Error(`holvane-meshlab: no answer to ${line}`)), 90_000);
    });
    const text = await Promise.race([answer, late]).finally(() => clearTimeout(timer));
    const parsed = JSON.parse(text) as Answer;
    if (!parsed.ok) throw new Error(`holvane-meshlab ${line}: ${parsed.error}`);
    return parsed;
  }

  get relayURL(): string {
    return this.ready.relay_url;
  }

  /**
   * The command that runs a bridge on `side` (exec all the way, so the pid
   * stays): in the side's namespace, pointed at the hub's stand-ins and at
   * the side's daemon as a desktop user's programs find it (its socket,
   * the IPC key and state folder under the XDG folders), keeping its
   * credentials in the side's keyring, with the keyring's HOME.
   */
  bridgeCommand(side: Side): string[] {
    const s = this.ready.sides[side];
    const env = {
      HOLVANE_CONTROL_URL: this.ready.control_url,
      HOLVANE_SERVICE_URL: this.ready.service_url,
      SSL_CERT_FILE: this.ready.ca_file,
      HOLVANE_DAEMON_SOCKET: s.socket,
      XDG_CONFIG_HOME: dirname(dirname(s.ipc_key)),
      XDG_STATE_HOME: dirname(s.state_dir),
      HOME: s.keyring.home,
      DBUS_SESSION_BUS_ADDRESS: s.keyring.bus,
    };
    return ["/usr/sbin/ip", "netns", "exec", s.ns, "/usr/bin/env", ...Object.entries(env).map(([k, v]) => `${k}=${v}`)];
  }

  /** The home folder of the side's bridge (bridgeCommand), where its downloads go. */
  bridgeHome(side: Side): string {
    return this.ready.sides[side].keyring.home;
  }

  /** One RPC to the side's daemon through holvane-ipc; its reply. */
  rpc(side: Side, name: string, ...fields: string[]): Record<string, unknown> {
    const s = this.ready.sides[side];
    const run = spawnSync(IPC_BIN, ["-socket", s.socket, "-ipc-key", s.ipc_key, "-timeout", "30", name, ...fields], {
      encoding: "utf8",
      env: { ...process.env, ASAN_OPTIONS: "detect_leaks=0" },
    });
    if (run.status !== 0) throw new Error(`holvane-ipc ${name}: ${run.status} ${run.stderr}${run.stdout}`);
    return JSON.parse(run.stdout) as Record<string, unknown>;
  }

  /** Enrols the side's device for its user through its daemon, as `make run` does for A before the window opens. */
  enrol(side: Side): void {
    const s = this.ready.sides[side];
    const reply = this.rpc(
      side,
      "EnrollDevice",
      `access_token=${s.token}`,
      `user_id=${s.user}`,
      `device_name=lab-${side}`,
    );
    if ((reply.result as { ok?: boolean } | undefined)?.ok !== true)
      throw new Error(`EnrollDevice: ${JSON.stringify(reply)}`);
  }

  /** Keeps the side's sign-in token as its bridge's access token, so that the bridge is signed in as the side's user. */
  signInBridge(side: Side): void {
    const run = spawnSync(
      "/usr/bin/secret-tool",
      // The desktop's own schema, whose entries alone the bridge looks up.
      ["store", "--label=Holvane Desktop", "xdg:schema", "app.holvane.desktop.Credential"].concat([
        "service",
        "Holvane Desktop",
        "account",
        "account-jwt",
      ]),
      {
        input: this.ready.sides[side].token,
        encoding: "utf8",
        env: {
          PATH: process.env.PATH ?? "/usr/bin:/bin",
          DBUS_SESSION_BUS_ADDRESS: this.ready.sides[side].keyring.bus,
        },
      },
    );
    if (run.status !== 0) throw new Error(`secret-tool store: ${run.status} ${run.stderr}`);
  }

  /** The desktop's secret of this account in the side's keyring, as secret-tool finds it ("" when none). */
  secret(side: Side, account: string): string {
    const run = spawnSync("/usr/bin/secret-tool", ["lookup", "service", "Holvane Desktop", "account", account], {
      encoding: "utf8",
      env: { PATH: process.env.PATH ?? "/usr/bin:/bin", DBUS_SESSION_BUS_ADDRESS: this.ready.sides[side].keyring.bus },
    });
    return run.status === 0 ? run.stdout : "";
  }

  async stop(): Promise<void> {
    await stopChild(this.child);
    rmSync(this.dir, { recursive: true, force: true });
  }
}

/** SIGTERM (the lab then removes what it made), waited for; SIGKILL after a minute. */
async function stopChild(child: ChildProcess): Promise<void> {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise((done) => child.once("exit", done));
  child.kill("SIGTERM");
  const kill = setTimeout(() => child.kill("SIGKILL"), 60_000);
  await ended;
  clearTimeout(kill);
}
