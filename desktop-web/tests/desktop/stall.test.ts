// Answers that come late, all at once, in the real window: the bridge (or
// the daemon behind it) held still for 20 s while calls wait, then let go,
// twice. WebKit replaces the JavaScript context it answers script messages
// in once ten seconds pass without a message or an answer, so answers held
// for 20 s come after their messages' context has gone from WebKit's use
// (desktop-shell/shell/transport.h). After each stall the window lives and
// every waiting call has its own answer; after the last, and after each
// stall of the daemon while in voice, a message is still sent.

import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { alive, REPO_DIR, type DesktopApp } from "./app";
import { FLOW } from "./flow";
import { labUnavailable, VoiceLab } from "./flowLab";
import { webkitEngine } from "./screens";
import { desktopSuite } from "./suite";
import { pause, waitUntil } from "../wait";

const suite = desktopSuite();

/** Past WebKit's ten seconds, as long as the stalls people saw. */
const STALL_MS = 20_000;
const STALLS = 2;
/** Calls waiting on the held bridge, of a method the page itself never calls. */
const HELD_CALLS = 100;

/** The lobby `make run` starts the stand-ins with (scripts/run.sh). */
const RUN_LOBBY = join(REPO_DIR, "scripts", "lib", "run-lobby.json");

/** Holds `pid` still for a stall, then lets it go. */
async function stall(pid: number): Promise<void> {
  process.kill(pid, "SIGSTOP");
  try {
    await pause(STALL_MS);
  } finally {
    process.kill(pid, "SIGCONT");
  }
}

/** One echoed answer's params, of the shapes the page's answers have: nested objects and arrays, texts. */
const PARAMS = `(n) => ({ n, peers: [{ key: "k" + n, rx: n, tx: [n, n + 1] }], voice: { joined: true, room: "r" + n }, note: "y".repeat(n % 200) })`;

/** Posts `HELD_CALLS` echoed bridge calls whose answers the page keeps in window.__held. */
const POST_HELD = `
  window.__held = [];
  const token = window.__HOLVANE_SHELL_TOKEN__;
  const params = ${PARAMS};
  for (let n = 0; n < ${HELD_CALLS}; n++) {
    window.webkit.messageHandlers.holvane.postMessage({
      command: "bridge_call", args: { method: "network.enter", params: params(n) }, token })
      .then((reply) => window.__held.push(reply.result?.n === n && reply.result.voice.room === "r" + n ? "ok" : reply));
  }`;

/**
 * The page's traffic, quickened: calls answered at once, in bursts, with
 * answers of the same shapes as the held ones (so that the context they are
 * made in has known those shapes for a while when the stall comes).
 */
const BURSTS = `
  const token = window.__HOLVANE_SHELL_TOKEN__;
  const params = ${PARAMS};
  for (let burst = 0; burst < 5; burst++) {
    const replies = await Promise.all(Array.from({ length: 200 }, (_, n) =>
      window.webkit.messageHandlers.holvane.postMessage({
        command: "bridge_call", args: { method: "network.enter", params: params(n) }, token })));
    const wrong = replies.findIndex((reply, n) => reply.result?.n !== n);
    if (wrong >= 0) throw new Error("burst answer " + wrong + ": " + JSON.stringify(replies[wrong]));
  }`;

/** Runs one step against the window; when the window died under it, says so with the end of what the program printed. */
async function inWindow<T>(app: DesktopApp, what: string, step: () => Promise<T>): Promise<T> {
  try {
    return await step();
  } catch (error) {
    if (alive(app.pid)) throw error;
    throw new Error(`the window died ${what}:\n${app.driverOutput().slice(-4000)}`, { cause: error });
  }
}

describe("answers that come late, all at once", () => {
  it("the bridge held still 20 s, twice, with a hundred calls waiting: the window lives, each call gets its own answer", async () => {
    // Signed out, the page calls nothing on its own: the test's calls are
    // the only ones waiting, and nothing reaches WebKit meanwhile.
    const app = await suite.launch({
      bridge: {
        methods: {
          "auth.status": { result: { authenticated: false } },
          "network.enter": { echo: true },
          "messages.send": { echo: true },
        },
      },
    });
    const engine = webkitEngine(app);
    for (let n = 1; n <= STALLS; n++) {
      await inWindow(app, `before stall ${n}`, () => engine.run(BURSTS));
      const [bridge] = app.bridgePids();
      expect(bridge, "the bridge child").toBeDefined();
      const read = app.bridgeLines().length;
      const stalled = stall(bridge);
      await inWindow(app, `in stall ${n}`, () => engine.run(POST_HELD));
      await stalled;
      await waitUntil(() => app.bridgeLines().length >= read + HELD_CALLS);
      await waitUntil(
        async () =>
          !alive(app.pid) || (await app.session.execute<unknown[]>("return window.__held")).length === HELD_CALLS,
        60_000,
      ).catch(() => {});
      const answers = await inWindow(app, `after stall ${n}`, () => app.session.execute("return window.__held"));
      expect(answers).toEqual(Array(HELD_CALLS).fill("ok"));
    }
    // The window died a few seconds after such answers, in the collector
    // or the allocator, as the calls went on.
    await inWindow(app, "after the stalls", () => engine.run(BURSTS));
    const message = { room_id: "r-text-lobby", content: "after the stalls" };
    expect(await inWindow(app, "sending", () => app.bridgeCall("messages.send", message))).toEqual({ result: message });
  }, 300_000);

  it.skipIf(labUnavailable() !== null)(
    "the daemon held still 20 s while in voice, twice: the window lives, the page sees the daemon again, a message is sent",
    async () => {
      const seeded = JSON.parse(readFileSync(RUN_LOBBY, "utf8")).lobbies[0] as {
        name: string;
        rooms: Array<{ name: string; type: string; messages?: Array<{ content: string }> }>;
      };
      const text = seeded.rooms.find((r) => r.type === "text")!;
      const voice = seeded.rooms.find((r) => r.type === "voice")!;
      const lab = await VoiceLab.start("AB", { seed: RUN_LOBBY, connect: true, voice: "B" });
      suite.defer(() => lab.stop());
      lab.enrol("A");
      const app = await suite.launch({ bridge: { program: "real", command: lab.bridgeCommand("A") } });
      const engine = webkitEngine(app);
      await engine.run(FLOW.mainScreen);
      await engine.run(FLOW.lobbyOpen(seeded.name, [text.name, voice.name]));
      await engine.run(FLOW.joinVoiceRoom(voice.name));
      const daemon = lab.daemonPid("A");
      for (let n = 1; n <= STALLS; n++) {
        // The stage alone: nothing but the snapshot's poll would wait on
        // the daemon, and the 30 s polls on the servers leave gaps longer
        // than WebKit's ten seconds.
        await engine.run(`await click(${JSON.stringify(seeded.name)});
          await waitFor(() => !document.querySelector('[data-testid="messages"]'), "the room to close");
          await waitFor(() => document.querySelector('section[aria-label="语音"] article'), "the voice stage");`);
        await stall(daemon);
        // Answering again, the daemon answers the page's held calls too;
        // the window died 3 to 4 s after such answers.
        expect((lab.rpc("A", "GetVoiceStatus").status as { joined?: boolean }).joined).toBe(true);
        await pause(5_000);
        await inWindow(app, `after stall ${n}`, async () => {
          await engine.run(FLOW.openTextRoom(text.name, text.messages![0].content));
          await engine.run(FLOW.sendMessage(`after stall ${n}`));
        });
      }
    },
    420_000,
  );
});
