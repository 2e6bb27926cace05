// The whole way through the application with the real bridge against the
// stand-in servers, in both engines through one adapter: sign in by a magic
// link taken from the stand-in's mail, create a lobby and a text room, send
// a message and an attachment that show after the room's next poll, copy
// the invite, join a voice room. As root the servers are the mesh lab's
// (flowLab.ts: the user's own daemon and a second user's, each in a
// network namespace with a sound server, the relay their only path): the
// second user, driven over the request lines of a bridge of their own,
// takes the invite and joins the same voice room; the stage shows them,
// mute shows after the next snapshot, leaving makes its calls, and
// closing the window (WebKit) leaves too. Without root the flow stops
// after the invite, against holvane-standin on loopback. As root the real
// window also opens on what `make run` shows: its seeded lobby, with the
// second user's device waiting in its voice room. WebKit is the
// real window (the link arrives as a second start, the file through the
// real dialog); Chromium runs the built page with its bridge_call carried
// to a real bridge process (the link arrives as the deep-link
// notification, the dialog's answer from the fake shell).

import { spawnSync } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { alive, makeDirs, removeDirs, REPO_DIR, runReport, X11_PROBE, type AppDirs, type DesktopApp } from "./app";
import { chooseInDialog, dialogWindow, otherWindows } from "./fileDialog";
import { FLOW } from "./flow";
import { labUnavailable, VoiceLab } from "./flowLab";
import { logDefaultHandlers } from "./openerLog";
import { RealBridge } from "./realBridge";
import { chromiumEngine, webkitEngine, type Engine } from "./screens";
import { StandIn, type StandInLog } from "./standin";
import { desktopSuite } from "./suite";
import { pause, waitUntil } from "../wait";
import { DIST_DIR, FakeShell, browserSuite } from "../page/harness";

const suite = desktopSuite();
const chromiumPages = browserSuite(DIST_DIR);

/** An engine with the two things the flow does outside the page. */
interface FlowEngine extends Engine {
  /** Hands a holvane: link to the running application. */
  deliver(link: string): Promise<void>;
  /** What the system clipboard holds. */
  clipboard(): Promise<string>;
  /** Attaches the file at `path` in the open room, through the file dialog. */
  attach(path: string): Promise<void>;
  /** Closes the window as the system does and waits until the program has exited (the real window only). */
  close?(): Promise<void>;
  /** The bridge methods the page called so far, in order (where the test carries them). */
  bridgeCalls?(): string[];
  /** The bridge processes that serve the page now, by pid. */
  bridgePids(): number[];
}

/** How the flow's bridge is started: its environment, and a command before the program. */
interface BridgeStart {
  env: Record<string, string>;
  command: string[];
}

/** The loopback stand-ins, and a daemon socket where no daemon listens. */
function loopbackBridge(standin: StandIn, folder: string): BridgeStart {
  mkdirSync(folder, { recursive: true });
  return { env: { ...standin.bridgeEnv(), HOLVANE_DAEMON_SOCKET: join(folder, "no-daemon.sock") }, command: [] };
}

/** The real window with the real bridge beside it. */
async function launchWebKit(
  bridge: BridgeStart,
  dirs?: AppDirs,
  args?: string[],
): Promise<{ app: DesktopApp; engine: FlowEngine }> {
  const app = await suite.launch({ bridge: { program: "real", command: bridge.command }, env: bridge.env, dirs, args });
  const engine: FlowEngine = {
    ...webkitEngine(app),
    deliver: async (link) => {
      expect(app.secondStart([link]).code).toBe(0);
    },
    clipboard: async () => app.display.x("xclip", ["-o", "-selection", "clipboard"]),
    attach: async (path) => {
      await engine.run(FLOW.pressAttach);
      await dialogWindow(app);
      await chooseInDialog(app, path, async () => otherWindows(app).length === 0);
    },
    close: async () => {
      // As the window manager asks; the program leaves, then exits.
      const run = spawnSync(X11_PROBE, ["close", app.window], { env: app.dirs.env, encoding: "utf8" });
      expect(run.status, run.stderr).toBe(0);
      await waitUntil(() => !alive(app.pid), 30_000);
    },
    bridgePids: () => app.bridgePids(),
  };
  return { app, engine };
}

async function webkit(bridge: BridgeStart): Promise<FlowEngine> {
  return (await launchWebKit(bridge)).engine;
}

async function chromium(bridge: BridgeStart): Promise<FlowEngine> {
  const dirs = makeDirs(null, bridge.env);
  const real = new RealBridge(dirs.env, bridge.command);
  // The file the next dialog chooses, as a user would in the real one.
  let chosen: string | null = null;
  const calls: string[] = [];
  const shell = new FakeShell()
    .answer("bridge_call", (args) => {
      calls.push(String(args.method));
      return real.call(String(args.method), args.params ?? {});
    })
    .answer("dialog.open_file", () => chosen);
  const { page } = await chromiumPages.open({ shell, permissions: ["clipboard-read", "clipboard-write"] });
  suite.defer(async () => {
    await real.stop();
    removeDirs(dirs);
  });
  const engine: FlowEngine = {
    ...chromiumEngine(page),
    deliver: (link) => shell.notify(page, "deep_link.opened", [link]),
    clipboard: () => page.evaluate(() => navigator.clipboard.readText()),
    attach: async (path) => {
      chosen = path;
      await engine.run(FLOW.pressAttach);
    },
    bridgeCalls: () => [...calls],
    bridgePids: () => {
      const pid = real.pid();
      return pid === undefined ? [] : [pid];
    },
  };
  return engine;
}

/** The first pattern that `requests` do not match in this order, or null. */
function missingInOrder(requests: string[], patterns: RegExp[]): RegExp | null {
  let at = 0;
  for (const pattern of patterns) {
    while (at < requests.length && !pattern.test(requests[at])) at++;
    if (at === requests.length) return pattern;
    at++;
  }
  return null;
}

/** Signs in by the magic link mailed to `email` (after `seen` earlier mails to it) and waits for the main screen. */
async function signIn(engine: FlowEngine, standin: StandInLog, email: string, seen = 0): Promise<void> {
  await engine.run(FLOW.askMagicLink(email));
  await engine.deliver(await standin.mailTo(email, seen));
  await engine.run(FLOW.mainScreen);
}

/** Signs out in the settings and waits for the sign-in screen of the page loaded anew. */
async function signOut(engine: FlowEngine): Promise<void> {
  await engine.run(FLOW.markDocument);
  await engine.run(FLOW.signOut);
  await waitUntil(async () => {
    try {
      return await engine.run<boolean>(FLOW.reloadedSignIn);
    } catch {
      return false; // the old document went under the script
    }
  }, 60_000);
}

/** A stand-in for the test, stopped when it ends, with a second user who signs in by their own address. */
async function standInForTest(): Promise<StandIn> {
  const standin = await StandIn.start({
    users: [{ id: "user-3", display_name: "Bo", email: "bo@example.com" }],
  });
  suite.defer(() => standin.stop());
  return standin;
}

function folderForTest(): string {
  const folder = mkdtempSync(join(tmpdir(), "hvf-"));
  suite.defer(() => rmSync(folder, { recursive: true, force: true }));
  return folder;
}

/** The mesh lab for the test, stopped (everything it made removed) when the test ends. */
async function labForTest(daemons: "A" | "AB" = "AB"): Promise<VoiceLab> {
  const lab = await VoiceLab.start(daemons);
  suite.defer(() => lab.stop());
  return lab;
}

/** The second user's address: the lab signs them in as "Bo" by it. */
const EMAIL_B = "bo@example.com";

/** Signs the second user in over a bridge's request lines by their own magic link; the exchange's result. */
async function signInOverLines(bridge: RealBridge, servers: StandInLog): Promise<unknown> {
  await bridge.call("auth.begin", {});
  await bridge.call("auth.magic", { email: EMAIL_B });
  const code = new URL(await servers.mailTo(EMAIL_B)).searchParams.get("code");
  return bridge.call("auth.exchange", { code });
}

/** The second user's bridge in their own namespace, spoken to in its lines; signed in by their own magic link. */
async function secondUser(lab: VoiceLab): Promise<RealBridge> {
  const bridge = new RealBridge({ PATH: process.env.PATH ?? "/usr/bin:/bin" }, lab.bridgeCommand("B"));
  suite.defer(() => bridge.stop());
  expect(await signInOverLines(bridge, lab)).toMatchObject({
    authenticated: true,
    device_enrolled: true,
    user_id: "user-2",
  });
  expect(lab.secret("B", "account-jwt")).not.toBe("");
  return bridge;
}

/** The voice room's network, as the second user's lobby list shows it. */
async function voiceNetwork(bridge: RealBridge, lobbyID: string, room: string): Promise<string> {
  const listed = (await bridge.call("lobbies.list", {})) as {
    lobbies?: Array<{ lobby: { id: string }; rooms?: Array<{ name: string; type: string; vpn_namespace?: string }> }>;
  };
  const entry = listed.lobbies?.find((l) => l.lobby.id === lobbyID);
  const found = entry?.rooms?.find((r) => r.type === "voice" && r.name === room);
  expect(found?.vpn_namespace, JSON.stringify(listed)).toBeTruthy();
  return found!.vpn_namespace!;
}

type Json = Record<string, unknown>;

/** What the side's daemon says about voice and the network. */
function daemonState(lab: VoiceLab, side: "A" | "B"): { network: string; joined: boolean; muted: boolean } {
  const status = lab.rpc(side, "GetStatus").status as Json;
  const voice = lab.rpc(side, "GetVoiceStatus").status as Json;
  return { network: String(status.network_id ?? ""), joined: voice.joined === true, muted: voice.muted === true };
}

/** The requests the stand-ins logged from `from` on, with their queries. */
function requestsSince(lab: VoiceLab, from: number): string[] {
  return lab.requests("", true).slice(from);
}

/**
 * The voice half, after the first user copied the invite: the second user
 * takes it and connects, the first creates and joins a voice room, the
 * second joins it; the first user's stage shows them over the relay, mute
 * shows, leaving leaves; then (the real window) the first joins again and
 * closes the window, which leaves before the program exits.
 */
async function voiceHalf(engine: FlowEngine, lab: VoiceLab, invite: string): Promise<void> {
  // The first user's sign-in went to their own keyring.
  expect(lab.secret("A", "account-jwt")).not.toBe("");
  expect(lab.secret("A", "device-token")).toMatch(/^hv_/);
  const bo = await secondUser(lab);
  const link = new URL(invite);
  const lobbyID = link.searchParams.get("lobby_id")!;
  await bo.call("lobbies.join", { lobby_id: lobbyID, code: link.searchParams.get("code") });
  // Registered before the first user enters, so that their entry finds
  // this device at once rather than at the next mesh poll.
  await bo.call("network.connect", {});

  await engine.run(FLOW.createVoiceRoom("Talk"));
  const joinedFrom = lab.requests().length;
  await engine.run(FLOW.joinVoiceRoom("Talk"));
  await bo.call("voice.join_network", { network_id: await voiceNetwork(bo, lobbyID, "Talk"), mode: "open_mic" });
  await engine.run(FLOW.participantShown("Bo"));
  expect(
    missingInOrder(requestsSince(lab, joinedFrom), [
      /^POST \/api\/peers\/register$/,
      /^GET \/api\/peers\/config\?room_id=/,
      /^POST \/api\/presence$/,
    ]),
    requestsSince(lab, joinedFrom).join("\n"),
  ).toBeNull();
  // The daemon's own view: the second user's device reached over the lab's
  // relay, their microphone (a tone, open) heard.
  const peers = lab.rpc("A", "ListPeers").peers as Json[];
  expect(peers.map((p) => [p.display_name, p.path, p.relay_url])).toContainEqual(["Bo", "derp", lab.relayURL]);
  const heard = () => ((lab.rpc("A", "GetVoiceStatus").status as Json).participants as Json[]) ?? [];
  await waitUntil(() => heard().some((p) => Number(p.packets_rx) > 50), 30_000);

  await engine.run(FLOW.mute);
  expect(daemonState(lab, "A").muted).toBe(true);

  const leftFrom = lab.requests().length;
  const callsFrom = engine.bridgeCalls?.().length ?? 0;
  await engine.run(FLOW.leaveVoice);
  if (engine.bridgeCalls) {
    // The four calls of leaving, in order, among the polls that go on meanwhile.
    const calls = engine.bridgeCalls().slice(callsFrom);
    const leave = [/^voice\.leave$/, /^network\.leave$/, /^presence\.update$/, /^daemon\.snapshot$/];
    expect(missingInOrder(calls, leave), calls.join("\n")).toBeNull();
  }
  expect(daemonState(lab, "A")).toMatchObject({ network: "", joined: false });
  // network.leave takes the user's own peers again (no room), then the
  // presence goes, then the member list is read anew.
  expect(
    missingInOrder(requestsSince(lab, leftFrom), [
      /^GET \/api\/peers\/config$/,
      /^POST \/api\/presence$/,
      /^GET \/api\/lobbies\/[^/]+\/members$/,
    ]),
    requestsSince(lab, leftFrom).join("\n"),
  ).toBeNull();
  // The second user is still in the room.
  expect(daemonState(lab, "B").joined).toBe(true);

  if (!engine.close) return;
  await engine.run(FLOW.joinVoiceRoom("Talk"));
  await engine.run(FLOW.participantShown("Bo"));
  const closedFrom = lab.requests().length;
  await engine.close();
  expect(daemonState(lab, "A")).toMatchObject({ network: "", joined: false });
  const closing = requestsSince(lab, closedFrom);
  expect(closing).toContain("GET /api/peers/config");
  expect(closing).toContain("DELETE /api/presence");
}

/**
 * The user's bridge killed after the lobby and room exist: the shell may
 * learn of its end only from the next call, which then fails with "desktop
 * bridge exited"; the one after runs on a new bridge, and no more calls fail.
 */
async function bridgeKilled(engine: FlowEngine, servers: StandInLog): Promise<void> {
  await signIn(engine, servers, "lin@example.com");
  await engine.run(FLOW.createLobby("Crew"));
  await engine.run(FLOW.createTextRoom("general"));
  const [first] = engine.bridgePids();
  expect(first).toBeGreaterThan(0);
  await engine.run(FLOW.recordToasts);
  process.kill(first, "SIGKILL");
  await waitUntil(() => !alive(first), 30_000);
  const message = "after the bridge ended";
  if ((await engine.run<string>(FLOW.sendMessageOrBridgeExit(message))) === "exited") {
    await engine.run(FLOW.sendMessage(message));
  }
  const now = engine.bridgePids();
  expect(now).toHaveLength(1);
  expect(now[0]).not.toBe(first);
  // The new bridge found the user's credentials: the room's polls and a
  // second message go on without another failure.
  await engine.run(FLOW.sendMessage("and once more"));
  const toasts = await engine.run<string[]>(FLOW.toasts);
  expect(toasts.filter((t) => t.includes("desktop bridge exited")).length, toasts.join("\n")).toBeLessThanOrEqual(1);
  expect(
    toasts.filter((t) => !t.includes("desktop bridge exited")),
    toasts.join("\n"),
  ).toEqual([]);
}

/**
 * An owner copies an invite; a second application, signed out, is handed
 * it: it says it will ask after sign-in, asks once its user signs in, and
 * joins when told to.
 */
async function inviteBeforeSignIn(
  start: (bridge: BridgeStart) => Promise<FlowEngine>,
  bridge: () => BridgeStart,
  servers: StandInLog,
): Promise<void> {
  const owner = await start(bridge());
  await signIn(owner, servers, "lin@example.com");
  await owner.run(FLOW.createLobby("Crew"));
  await owner.run(FLOW.copyInvite);
  const invite = await owner.clipboard();

  const guest = await start(bridge());
  await guest.run(FLOW.signInScreen);
  // The first toast follows a delivery, which in WebKit is a second start
  // of the program: it may have gone by the time that start has ended.
  await guest.run(FLOW.recordToasts);
  await guest.deliver(invite);
  await guest.run(FLOW.toast("登录后将询问是否加入邀请的大厅"));
  await guest.run(FLOW.askMagicLink(EMAIL_B));
  await guest.deliver(await servers.mailTo(EMAIL_B));
  const lobbyID = new URL(invite).searchParams.get("lobby_id") ?? "";
  await guest.run(FLOW.inviteAsked(lobbyID));
  await guest.run(FLOW.answerInvite("加入"));
  await guest.run(FLOW.toast("已加入大厅"));
  await guest.run(FLOW.lobbyInRail("Crew"));
  expect(servers.requests("service")).toContain(`POST /api/lobbies/${lobbyID}/join`);
}

/**
 * The user's daemon stopped while they are in voice: the sidebar's footer
 * says the daemon is offline and the stage shows its warning; started again,
 * the footer says online and the warning goes, in the same document, and
 * joining voice works on the new daemon. The polls' failures meanwhile show
 * no toast.
 */
async function daemonRestarted(engine: FlowEngine, lab: VoiceLab): Promise<void> {
  await signIn(engine, lab, "lin@example.com");
  await engine.run(FLOW.createLobby("Crew"));
  await engine.run(FLOW.createVoiceRoom("Talk"));
  await engine.run(FLOW.joinVoiceRoom("Talk"));
  expect(daemonState(lab, "A").joined).toBe(true);
  await engine.run(FLOW.markDocument);
  await engine.run(FLOW.recordToasts);

  expect(await lab.stopDaemon("A")).toBe(0);
  await engine.run(FLOW.daemonOffline);
  await lab.startDaemon("A");
  await engine.run(FLOW.daemonOnline);
  expect(await engine.run(FLOW.sameDocument)).toBe(true);
  expect(await engine.run<string[]>(FLOW.toasts)).toEqual([]);

  await engine.run(FLOW.joinVoiceRoom("Talk"));
  expect(daemonState(lab, "A").joined).toBe(true);
}

/** The lobby `make run` starts the stand-ins with (scripts/run.sh). */
const RUN_LOBBY = join(REPO_DIR, "scripts", "lib", "run-lobby.json");

interface SeededLobby {
  name: string;
  rooms: Array<{
    name: string;
    type: string;
    messages?: Array<{ content: string; attachments?: string[] }>;
    files?: Array<{ name: string; content?: string }>;
  }>;
}

/**
 * What `make run` shows as root: the lab as scripts/run.sh starts it (the
 * run's lobby seeded, both daemons connected and ICE on, B in voice in the
 * lobby's voice room, its tone for a microphone) and the user's device
 * enrolled before the window opens. The page opens signed in on the lobby
 * with Bo online; the text room shows the messages and the attachment,
 * which downloads whole; choosing the voice room joins voice with B, who
 * shows among the room's occupants and on the stage, speaking, and the
 * path turns direct once ICE has validated it; signing out shows the user
 * offline to Bo at once.
 */
async function runLobby(lab: VoiceLab, engine: FlowEngine): Promise<void> {
  const seeded = JSON.parse(readFileSync(RUN_LOBBY, "utf8")).lobbies[0] as SeededLobby;
  const text = seeded.rooms.find((r) => r.type === "text")!;
  const voice = seeded.rooms.find((r) => r.type === "voice")!;
  const attached = text.messages!.find((m) => m.attachments?.length)!.attachments![0];
  const file = text.files!.find((f) => f.name === attached)!;

  await engine.run(FLOW.mainScreen);
  await engine.run(FLOW.lobbyOpen(seeded.name, [text.name, voice.name]));
  await engine.run(FLOW.memberShown("Bo", true));
  await engine.run(FLOW.openTextRoom(text.name, text.messages![0].content));
  await engine.run(FLOW.attachmentShown(file.name));
  const saved = await engine.run<string>(FLOW.downloadAttachment(file.name));
  expect(readFileSync(saved, "utf8")).toBe(file.content);

  await engine.run(FLOW.joinVoiceRoom(voice.name));
  await engine.run(FLOW.occupantSpeaking(voice.name, "user-2", "Bo"));
  await engine.run(FLOW.pathShown("direct"));

  // Bo's own view, over a bridge of theirs signed in with their token.
  lab.signInBridge("B");
  const bo = new RealBridge({ PATH: process.env.PATH ?? "/usr/bin:/bin" }, lab.bridgeCommand("B"));
  suite.defer(() => bo.stop());
  const listed = (await bo.call("lobbies.list", {})) as { lobbies: Array<{ lobby: { id: string; name: string } }> };
  const lobbyID = listed.lobbies.find((l) => l.lobby.name === seeded.name)!.lobby.id;
  const userOnline = async () => {
    const { members } = (await bo.call("lobbies.members", { lobby_id: lobbyID })) as {
      members: Array<{ user_id: string; online: boolean; voice_room_id: string }>;
    };
    return members.find((m) => m.user_id === "user-1")?.online;
  };
  expect(await userOnline()).toBe(true);
  await signOut(engine);
  expect(await userOnline()).toBe(false);
}

/** The notice of a magic link asked for. */
const MAGIC_LINK_SENT = "登录链接已发送，请在这台电脑上打开邮件并确认。";

/** The invite link of a new lobby `name` of the user behind `bridge`. */
async function inviteTo(bridge: RealBridge, name: string): Promise<string> {
  const made = (await bridge.call("lobbies.create", { name })) as { lobby: { id: string } };
  const { code } = (await bridge.call("lobbies.invite", { lobby_id: made.lobby.id })) as { code: string };
  return `holvane://invite?lobby_id=${made.lobby.id}&code=${code}`;
}

/**
 * Links handed once: an invite the application starts with and an auth link
 * and an invite of second starts are each handled by the page they reached
 * (the invites asked about and joined); signing out reloads the page, and
 * neither that page nor the next sign-in exchanges a spent code or asks
 * about or joins a spent invite, and no toast shows.
 */
async function linksHandedOnce(
  app: DesktopApp,
  engine: FlowEngine,
  standin: StandIn,
  startInvite: string,
  laterInvite: string,
  email: string,
): Promise<void> {
  const count = () => ({
    exchanges: standin.requests("control").filter((r) => r === "POST /api/auth/desktop/exchange").length,
    joins: standin.requests("service").filter((r) => /^POST \/api\/lobbies\/[^/]+\/join$/.test(r)).length,
  });
  // This application's, not the other user's before it started.
  const before = count();
  const handled = () => {
    const now = count();
    return { exchanges: now.exchanges - before.exchanges, joins: now.joins - before.joins };
  };
  const lobbyOf = (invite: string) => new URL(invite).searchParams.get("lobby_id") ?? "";
  await engine.run(FLOW.toast("登录后将询问是否加入邀请的大厅"));
  await signIn(engine, standin, email);
  await engine.run(FLOW.inviteAsked(lobbyOf(startInvite)));
  await engine.run(FLOW.answerInvite("加入"));
  await engine.run(FLOW.lobbyInRail("Bo's"));
  await engine.deliver(laterInvite);
  await engine.run(FLOW.inviteAsked(lobbyOf(laterInvite)));
  await engine.run(FLOW.answerInvite("加入"));
  await engine.run(FLOW.lobbyInRail("Bo's too"));
  expect(handled()).toEqual({ exchanges: 1, joins: 2 });

  for (let round = 1; round <= 2; round++) {
    await signOut(engine);
    await engine.run(FLOW.recordToasts);
    // What a spent link would have started has had its time.
    await pause(1_500);
    expect(await engine.run(FLOW.shownToasts), `round ${round}`).toEqual([]);
    expect(await engine.run(FLOW.dialogOpen), `round ${round}`).toBe(false);
    expect(handled(), `round ${round}`).toEqual({ exchanges: round, joins: 2 });
    expect(await app.invoke("deep_link.current")).toEqual({ result: [] });

    await signIn(engine, standin, email, round);
    await engine.run(FLOW.lobbyInRail("Bo's too"));
    await pause(1_500);
    expect(await engine.run(FLOW.dialogOpen), `round ${round}`).toBe(false);
    // Only the sign-in's own notice (counted again when the next screen draws it anew).
    const toasts = await engine.run<string[]>(FLOW.toasts);
    expect(toasts, `round ${round}`).toContain(MAGIC_LINK_SENT);
    expect(
      toasts.filter((t) => t !== MAGIC_LINK_SENT),
      `round ${round}`,
    ).toEqual([]);
    expect(handled(), `round ${round}`).toEqual({ exchanges: round + 1, joins: 2 });
  }
}

/** The bridge's longest request line, line feed included. */
const BRIDGE_LINE_MAX = 1024 * 1024;

/**
 * A connection to the running instance's socket that hands it `args` as a
 * second start would (its message form: "HVI1", a 32-bit big-endian count
 * of arguments, then the working directory and each argument as a 32-bit
 * big-endian length and its bytes). Prints "answered" when the instance
 * acknowledged it, "refused" when it ended the connection without (closed
 * or reset, whether before or after the message was written), and
 * "unreachable" with the reason when no connection was made.
 */
const INSTANCE_CLIENT = `
  const net = require("node:net");
  const [socket, ...args] = process.argv.slice(1);
  const field = (text) => {
    const bytes = Buffer.from(text);
    const length = Buffer.alloc(4);
    length.writeUInt32BE(bytes.length);
    return Buffer.concat([length, bytes]);
  };
  const count = Buffer.alloc(4);
  count.writeUInt32BE(args.length);
  const message = Buffer.concat([Buffer.from("HVI1"), count, field("/"), ...args.map(field)]);
  let connected = false;
  let answer = "";
  let said = false;
  const say = (text) => { if (!said) console.log(text); said = true; };
  const conn = net.connect(socket, () => {
    connected = true;
    conn.end(message);
  });
  conn.on("data", (d) => (answer += d));
  conn.on("error", (e) => say(connected ? "refused" : "unreachable: " + e.code));
  conn.on("close", () => say(answer === "k" ? "answered" : "refused"));`;

/** Another user's uid, for what another user may try. */
const OTHER_UID = 65534;

const escapeRegExp = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

const ENGINES = [
  ["webkit", webkit],
  ["chromium", chromium],
] as const;

describe("the whole application against the stand-ins", () => {
  it.each(ENGINES)(
    "%s: magic link, lobby, text room, message, invite, and voice with a second user",
    async (name, start) => {
      const folder = folderForTest();
      const noLab = labUnavailable();
      let servers: StandInLog;
      let bridge: BridgeStart;
      let lab: VoiceLab | null = null;
      if (noLab === null) {
        lab = await labForTest();
        servers = lab;
        bridge = { env: {}, command: lab.bridgeCommand("A") };
      } else {
        console.warn(`flow: the voice half is skipped (${noLab}); the rest runs against holvane-standin on loopback`);
        const standin = await standInForTest();
        servers = standin;
        bridge = loopbackBridge(standin, folder);
      }
      const engine = await start(bridge);

      await signIn(engine, servers, "lin@example.com");
      await engine.run(FLOW.createLobby("Crew"));
      await engine.run(FLOW.createTextRoom("general"));
      const message = `hello from ${name}`;
      await engine.run(FLOW.sendMessage(message));
      const file = join(folder, "notes.txt");
      writeFileSync(file, "the minutes\n");
      // Driving the dialog can take longer than the toast stays.
      await engine.run(FLOW.recordToasts);
      await engine.attach(file);
      await engine.run(FLOW.toast("已发送附件 notes.txt"));
      await engine.run(FLOW.attachmentShown("notes.txt"));
      await engine.run(FLOW.copyInvite);
      const invite = await engine.clipboard();
      expect(invite).toMatch(/^holvane:\/\/invite\?lobby_id=[^&]+&code=[^&]+$/);

      const requests = servers.requests();
      const missing = missingInOrder(requests, [
        /^POST \/api\/auth\/desktop\/magic$/,
        /^POST \/api\/auth\/desktop\/exchange$/,
        /^POST \/api\/devices\/enroll$/,
        /^POST \/api\/lobbies$/,
        /^POST \/api\/lobbies\/[^/]+\/rooms$/,
        /^POST \/api\/rooms\/[^/]+\/messages$/,
        /^POST \/api\/rooms\/[^/]+\/files/,
        /^POST \/api\/rooms\/[^/]+\/messages$/,
        /^POST \/api\/lobbies\/[^/]+\/invites$/,
      ]);
      expect(missing, requests.join("\n")).toBeNull();

      if (lab) await voiceHalf(engine, lab, invite);
    },
    420_000,
  );

  it.each(ENGINES)(
    "%s: a bridge killed meanwhile fails at most one call, and the next action runs on a new one",
    async (_, start) => {
      const standin = await standInForTest();
      await bridgeKilled(await start(loopbackBridge(standin, folderForTest())), standin);
    },
  );

  it.each(ENGINES)(
    "%s: an invite handed to a signed-out application asks once the user signs in, and joins its lobby when told to",
    async (_, start) => {
      const standin = await standInForTest();
      await inviteBeforeSignIn(start, () => loopbackBridge(standin, folderForTest()), standin);
    },
  );

  it.skipIf(labUnavailable() !== null).each(ENGINES)(
    "%s: the daemon stopped shows offline and the stage's warning; started again, online without a reload",
    async (_, start) => {
      const lab = await labForTest("A");
      await daemonRestarted(await start({ env: {}, command: lab.bridgeCommand("A") }), lab);
    },
    300_000,
  );

  it.skipIf(labUnavailable() !== null)(
    "webkit: the lobby make run starts with: Bo speaking in its voice room over the direct path, and the user offline to Bo once signed out",
    async () => {
      const lab = await VoiceLab.start("AB", { seed: RUN_LOBBY, connect: true, voice: "B", ice: true });
      suite.defer(() => lab.stop());
      lab.enrol("A");
      await runLobby(lab, await webkit({ env: {}, command: lab.bridgeCommand("A") }));
    },
    300_000,
  );

  it("webkit: each link is handled once; signing out and in again exchanges and joins nothing spent", async () => {
    const standin = await standInForTest();
    const bo = new RealBridge(makeDirs(null, loopbackBridge(standin, folderForTest()).env).env);
    suite.defer(() => bo.stop());
    expect(await signInOverLines(bo, standin)).toMatchObject({ authenticated: true });
    const startInvite = await inviteTo(bo, "Bo's");
    const laterInvite = await inviteTo(bo, "Bo's too");
    const { app, engine } = await launchWebKit(loopbackBridge(standin, folderForTest()), undefined, [startInvite]);
    await linksHandedOnce(app, engine, standin, startInvite, laterInvite, "lin@example.com");
  }, 300_000);

  // The shell's guards, seen from the real page with the real bridge (the
  // opener, the request-line limit and the instance channel are the real
  // window's: Chromium's page has the fake shell).
  it.skipIf(process.getuid?.() !== 0)(
    "webkit: with the real bridge, provider pages open through the opener, an over-long request is refused on a bridge that stays, and only the user's own links are taken",
    async () => {
      const standin = await standInForTest();
      const bridge = loopbackBridge(standin, folderForTest());
      const dirs = makeDirs(suite.display, bridge.env);
      suite.defer(() => removeDirs(dirs));
      const opened = logDefaultHandlers(dirs);
      const { app, engine } = await launchWebKit(bridge, dirs);

      // Signed out: each provider's sign-in page, as the real bridge began
      // it, goes to the system's handler.
      await engine.run(FLOW.pressProviders);
      await waitUntil(() => opened().length === 2);
      const begun = (provider: string) =>
        new RegExp(
          `^${escapeRegExp(standin.controlURL)}/api/auth/desktop/oauth/${provider}\\?code_challenge=[A-Za-z0-9_-]{43}$`,
        );
      expect(opened().sort()).toEqual([expect.stringMatching(begun("github")), expect.stringMatching(begun("google"))]);

      await signIn(engine, standin, "lin@example.com");
      await engine.run(FLOW.recordToasts);
      const [pid] = app.bridgePids();

      // A request line of the bridge's longest length (with an id of five
      // digits; this run's are shorter) reaches it and is answered; one
      // longer, whatever its id, is refused before it is written, while a
      // call in flight goes on and the bridge stays.
      const lineOf = (padding: string, id: string) =>
        JSON.stringify({ id, method: "profiles.lookup", params: { user_ids: [padding] } }) + "\n";
      const fits = " ".repeat(BRIDGE_LINE_MAX - lineOf("", "12345").length);
      expect(lineOf(fits, "12345")).toHaveLength(BRIDGE_LINE_MAX);
      const inFlight = app.bridgeCall("lobbies.list");
      expect(await app.bridgeCall("profiles.lookup", { user_ids: [fits] })).toEqual({ result: { profiles: [] } });
      expect(await app.bridgeCall("profiles.lookup", { user_ids: [fits + "     "] })).toEqual({
        error: "bridge request too large",
      });
      expect(await inFlight).toHaveProperty("result.lobbies");
      expect(app.bridgePids()).toEqual([pid]);

      // Bo's lobby and its invite, made over Bo's own bridge.
      const bo = new RealBridge(makeDirs(null, loopbackBridge(standin, folderForTest()).env).env);
      suite.defer(() => bo.stop());
      expect(await signInOverLines(bo, standin)).toMatchObject({ authenticated: true });
      const link = await inviteTo(bo, "Bo's");
      const lobbyID = new URL(link).searchParams.get("lobby_id");

      // Another user, even with the folders opened to everyone as a careless
      // set-up might leave them: the program refuses a folder it does not
      // own, and the running instance closes a connection of theirs.
      await app.recordNotifications();
      const instance = join(dirs.runtime, "holvane-desktop");
      const socket = join(instance, "instance.sock");
      // They run the launch's copy of the program in the app's folder, which
      // they can reach wherever the build lies (a clone in root's home is
      // closed to them).
      for (const dir of [dirs.root, dirs.runtime, instance]) chmodSync(dir, 0o711);
      chmodSync(socket, 0o666);
      const asOther = { uid: OTHER_UID, gid: OTHER_UID, encoding: "utf8" as const, timeout: 60_000 };
      const second = spawnSync(app.binary, [link], { ...asOther, env: app.dirs.env });
      expect(second.status, runReport(second)).toBe(101);
      expect(second.stderr).toContain(`single instance: folder ${instance} belongs to uid 0`);
      const raw = spawnSync(process.execPath, ["-e", INSTANCE_CLIENT, socket, app.binary, link], asOther);
      expect(raw.stdout.trim(), runReport(raw)).toBe("refused");
      // The same message without the link, from the user: taken (the form is right).
      const own = spawnSync(process.execPath, ["-e", INSTANCE_CLIENT, socket, app.binary], { encoding: "utf8" });
      expect(own.stdout.trim(), runReport(own)).toBe("answered");
      await pause(1_000);
      expect(await app.notifications()).toEqual([]);
      expect(standin.requests("service")).not.toContain(`POST /api/lobbies/${lobbyID}/join`);

      // The user's own second start with the link: asked, then joined.
      expect(app.secondStart([link]).code).toBe(0);
      await engine.run(FLOW.inviteAsked(lobbyID ?? ""));
      await pause(500);
      expect(standin.requests("service")).not.toContain(`POST /api/lobbies/${lobbyID}/join`);
      await engine.run(FLOW.answerInvite("加入"));
      await engine.run(FLOW.toast("已加入大厅"));
      await engine.run(FLOW.lobbyInRail("Bo's"));
      expect(standin.requests("service")).toContain(`POST /api/lobbies/${lobbyID}/join`);
      expect(await engine.run<string[]>(FLOW.toasts)).toEqual(["已加入大厅"]);
    },
  );
});
