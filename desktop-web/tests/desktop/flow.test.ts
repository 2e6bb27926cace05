// The whole way through the application with the real bridge against the
// stand-in servers (holvane-standin), in both engines through one adapter:
// sign in by a magic link taken from the stand-in's mail, create a lobby
// and a text room, send a message and an attachment that show after the
// room's next poll, copy the invite. WebKit is the real window (the link
// arrives as a second start, the file through the real dialog); Chromium
// runs the built page with its bridge_call carried to a real bridge process
// (the link arrives as the deep-link notification, the dialog's answer
// from the fake shell).

import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { alive, makeDirs, removeDirs, type DesktopApp } from "./app";
import { chooseInDialog, dialogWindow, otherWindows } from "./fileDialog";
import { FLOW } from "./flow";
import { RealBridge } from "./realBridge";
import { chromiumEngine, webkitEngine, type Engine } from "./screens";
import { StandIn } from "./standin";
import { desktopSuite } from "./suite";
import { waitUntil } from "../wait";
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
}

/** The bridge's environment: the stand-ins, and a daemon socket where no daemon listens. */
function bridgeEnv(standin: StandIn, folder: string): Record<string, string> {
  mkdirSync(folder, { recursive: true });
  return { ...standin.bridgeEnv(), HOLVANE_DAEMON_SOCKET: join(folder, "no-daemon.sock") };
}

/** The real window with the real bridge beside it. */
async function launchWebKit(standin: StandIn, folder: string): Promise<{ app: DesktopApp; engine: FlowEngine }> {
  const app = await suite.launch({ bridge: { program: "real" }, env: bridgeEnv(standin, folder) });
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
  };
  return { app, engine };
}

async function webkit(standin: StandIn, folder: string): Promise<FlowEngine> {
  return (await launchWebKit(standin, folder)).engine;
}

async function chromium(standin: StandIn, folder: string): Promise<FlowEngine> {
  const dirs = makeDirs(null, bridgeEnv(standin, folder));
  const bridge = new RealBridge(dirs.env);
  // The file the next dialog chooses, as a user would in the real one.
  let chosen: string | null = null;
  const shell = new FakeShell()
    .answer("bridge_call", (args) => bridge.call(String(args.method), args.params ?? {}))
    .answer("dialog.open_file", () => chosen);
  const { page } = await chromiumPages.open({ shell, permissions: ["clipboard-read", "clipboard-write"] });
  suite.defer(async () => {
    await bridge.stop();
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

/** Signs in by the magic link mailed to `email` and waits for the main screen. */
async function signIn(engine: FlowEngine, standin: StandIn, email: string): Promise<void> {
  await engine.run(FLOW.askMagicLink(email));
  await engine.deliver(await standin.mailTo(email));
  await engine.run(FLOW.mainScreen);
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

describe("the whole application against the stand-ins", () => {
  it.each([
    ["webkit", webkit],
    ["chromium", chromium],
  ] as const)("%s: magic link, lobby, text room, message, invite", async (name, start) => {
    const standin = await standInForTest();
    const folder = folderForTest();
    const engine = await start(standin, folder);

    await signIn(engine, standin, "lin@example.com");
    await engine.run(FLOW.createLobby("Crew"));
    await engine.run(FLOW.createTextRoom("general"));
    const message = `hello from ${name}`;
    await engine.run(FLOW.sendMessage(message));
    const file = join(folder, "notes.txt");
    writeFileSync(file, "the minutes\n");
    await engine.attach(file);
    await engine.run(FLOW.toast("已发送附件 notes.txt"));
    await engine.run(FLOW.attachmentShown("notes.txt"));
    await engine.run(FLOW.copyInvite);
    expect(await engine.clipboard()).toMatch(/^holvane:\/\/invite\?lobby_id=[^&]+&code=[^&]+$/);

    const requests = standin.requests();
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
  });

  it("webkit: a bridge killed meanwhile fails at most the call it was in, and the next action runs on a new one", async () => {
    const standin = await standInForTest();
    const { app, engine } = await launchWebKit(standin, folderForTest());
    await signIn(engine, standin, "lin@example.com");
    await engine.run(FLOW.createLobby("Crew"));
    await engine.run(FLOW.createTextRoom("general"));
    const [first] = app.bridgePids();
    expect(first).toBeGreaterThan(0);
    await engine.run(FLOW.recordToasts);
    process.kill(first, "SIGKILL");
    await waitUntil(() => !alive(first), 30_000);
    await engine.run(FLOW.sendMessage("after the bridge ended"));
    const now = app.bridgePids();
    expect(now).toHaveLength(1);
    expect(now[0]).not.toBe(first);
    const toasts = await engine.run<string[]>(FLOW.toasts);
    expect(toasts.filter((t) => t.includes("desktop bridge exited")).length).toBeLessThanOrEqual(1);
  });

  it("webkit: an invite handed to a signed-out application joins its lobby once the user signs in", async () => {
    const standin = await standInForTest();
    const owner = await webkit(standin, folderForTest());
    await signIn(owner, standin, "lin@example.com");
    await owner.run(FLOW.createLobby("Crew"));
    await owner.run(FLOW.copyInvite);
    const invite = await owner.clipboard();

    const { engine: guest } = await launchWebKit(standin, folderForTest());
    await guest.run(`await waitFor(() => button("发送 Magic Link"), "the sign-in screen");`);
    await guest.deliver(invite);
    await guest.run(FLOW.toast("登录后将自动加入邀请的大厅"));
    await guest.run(FLOW.askMagicLink("bo@example.com"));
    await guest.deliver(await standin.mailTo("bo@example.com"));
    await guest.run(FLOW.toast("已加入大厅"));
    await guest.run(FLOW.lobbyInRail("Crew"));
    expect(standin.requests("service")).toContainEqual(
      expect.stringMatching(/^POST \/api\/lobbies\/[0-9a-f]{32}\/join$/),
    );
  });
});
