// Answers that come late, all at once, in the real window: the bridge (or
// the daemon behind it) held still for 20 s while the page's calls wait,
// then let go, several times while in voice. WebKit replaces the JavaScript
// context it answers script messages in once ten seconds pass without a
// message or an answer, so answers held for 20 s reach a context other than
// their messages' (see desktop-shell/shell/transport.h). After each stall
// the window lives, every waiting call has its answer, and a message can
// still be sent.

import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { alive, REPO_DIR, type DesktopApp } from "./app";
import { FLOW } from "./flow";
import { labUnavailable, VoiceLab } from "./flowLab";
import { webkitEngine, type Engine } from "./screens";
import { desktopSuite } from "./suite";
import { pause, waitUntil } from "../wait";
import { FIXTURES_DIR } from "../page/harness";

const suite = desktopSuite();

/** Past WebKit's ten seconds, as long as the stalls people saw. */
const STALL_MS = 20_000;
const STALLS = 2;
/**
 * Calls the test adds to the page's own while the bridge is held: objects
 * of many shapes, as the page's answers are, of a method the page itself
 * never calls.
 */
const HELD_CALLS = 100;

/** Holds `pid` still for a stall, then lets it go. */
async function stall(pid: number): Promise<void> {
  process.kill(pid, "SIGSTOP");
  try {
    await pause(STALL_MS);
  } finally {
    process.kill(pid, "SIGCONT");
  }
}

/** Posts `HELD_CALLS` echoed bridge calls whose answers the page keeps in window.__held. */
const POST_HELD = `
  window.__held = [];
  const token = window.__HOLVANE_SHELL_TOKEN__;
  for (let i = 0; i < ${HELD_CALLS}; i++) {
    const params = Object.fromEntries(Array.from({ length: 20 }, (_, k) =>
      ["k" + i + "_" + k, { v: [k, "s" + k, { deep: k }], t: "y".repeat(k * 10) }]));
    window.webkit.messageHandlers.holvane.postMessage({
      command: "bridge_call", args: { method: "network.enter", params }, token })
      .then((reply) => window.__held.push(reply.result && Object.keys(reply.result).length === 20 ? "ok" : reply));
  }`;

/** The page's traffic after a stall, quickened: calls answered at once, in bursts. */
const BURSTS = `
  const token = window.__HOLVANE_SHELL_TOKEN__;
  for (let burst = 0; burst < 5; burst++) {
    const replies = await Promise.all(Array.from({ length: 200 }, (_, n) =>
      window.webkit.messageHandlers.holvane.postMessage({
        command: "bridge_call", args: { method: "network.enter", params: { n } }, token })));
    const wrong = replies.findIndex((reply, n) => reply.result?.n !== n);
    if (wrong >= 0) throw new Error("burst answer " + wrong + ": " + JSON.stringify(replies[wrong]));
  }`;

/** Writes `message` in the open text room's composer and sends it. */
const send = (message: string) => `
  const input = await waitFor(() => document.querySelector("main form input"), "the composer");
  (await waitFor(typed("main form input", ${JSON.stringify(message)},
    () => document.querySelector('main form button[type="submit"]')), "the send button")).click();
  await waitFor(() => input.value === "", "the composer emptied");`;

function sentLines(app: DesktopApp, message: string): string[] {
  return app.bridgeLines().filter((line) => line.includes('"messages.send"') && line.includes(JSON.stringify(message)));
}

describe("answers that come late, all at once", () => {
  it("the bridge held still 20 s while in voice: the window lives, every call is answered, a message is sent", async () => {
    const app = await suite.launch({
      bridge: {
        include: [join(FIXTURES_DIR, "daemon/joined-alone.json")],
        methods: { "network.enter": { echo: true } },
      },
    });
    const engine = webkitEngine(app);
    await engine.run(`
      await waitFor(() => document.querySelector('[role="group"][aria-label="语音控制"]'), "the voice bar");
      (await waitFor(() => document.querySelector('[data-room="r-text-lobby"]'), "the text room's row")).click();
      await waitFor(() => document.querySelector('[data-message="m-0005"]'), "the room's messages");`);
    for (let n = 1; n <= STALLS; n++) {
      const [bridge] = app.bridgePids();
      expect(bridge, "the bridge child").toBeDefined();
      const held = app.bridgeLines().length;
      const stalled = stall(bridge);
      await engine.run(POST_HELD);
      await stalled;
      await waitUntil(() => app.bridgeLines().length >= held + HELD_CALLS);
      await waitUntil(
        async () =>
          !alive(app.pid) || (await app.session.execute<unknown[]>("return window.__held")).length === HELD_CALLS,
        60_000,
      ).catch(() => {});
      expect(alive(app.pid), `the window after stall ${n}`).toBe(true);
      expect(await app.session.execute("return window.__held")).toEqual(Array(HELD_CALLS).fill("ok"));
      await engine.run(BURSTS);
      const message = `after stall ${n}`;
      await engine.run(send(message));
      expect(sentLines(app, message)).toHaveLength(1);
      expect(alive(app.pid), `the window after stall ${n}`).toBe(true);
    }
  }, 300_000);

  /** The lobby `make run` starts the stand-ins with (scripts/run.sh). */
  const RUN_LOBBY = join(REPO_DIR, "scripts", "lib", "run-lobby.json");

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
      const engine: Engine = webkitEngine(app);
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
        expect(alive(app.pid), `the window after stall ${n}`).toBe(true);
        await engine.run(FLOW.openTextRoom(text.name, text.messages![0].content));
        await engine.run(FLOW.sendMessage(`after stall ${n}`));
        expect(alive(app.pid), `the window after stall ${n}`).toBe(true);
      }
    },
    420_000,
  );
});
