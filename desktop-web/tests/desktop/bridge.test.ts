// bridge_call in the real window: the page's calls reach the bridge child
// (the stand-in program beside a copy of holvane-desktop) as numbered
// request lines, and its answers, its errors and the shell's own failures
// come back to the page; slow calls never hold up the window.

import { describe, expect, it } from "vitest";
import { desktopSuite } from "./suite";
import { waitUntil } from "../wait";

const suite = desktopSuite();

describe("bridge_call", () => {
  it("carries the page's first call as request line 1 and hands back answers and errors unchanged", async () => {
    const app = await suite.launch({
      bridge: {
        methods: {
          "auth.status": { result: { authenticated: false } },
          "auth.magic": { error: "email required" },
          "lobbies.list": { result: { lobbies: [{ lobby: { id: "l1", name: "周末 <b>&" } }] } },
          "presence.leave": {},
          "network.disconnect": { exit: true },
        },
      },
    });
    // The page asks for its sign-in state first thing.
    await waitUntil(() => app.bridgeLines().length > 0);
    expect(app.bridgeLines()[0]).toBe('{"id":"1","method":"auth.status","params":{}}');

    expect(await app.bridgeCall("auth.status")).toEqual({ result: { authenticated: false } });
    expect(await app.bridgeCall("auth.magic", { email: "" })).toEqual({ error: "email required" });
    expect(await app.bridgeCall("lobbies.list")).toEqual({
      result: { lobbies: [{ lobby: { id: "l1", name: "周末 <b>&" } }] },
    });
    expect(await app.bridgeCall("presence.leave")).toEqual({ result: null });
    expect(await app.bridgeCall("voice.devices")).toEqual({
      error: "no scripted answer for bridge method voice.devices",
    });
    const before = app.bridgeLines().length;
    for (const method of ["Auth.status", "auth.status ", "", "window.close"]) {
      expect(await app.bridgeCall(method), method).toEqual({ error: "unsupported bridge method" });
    }
    expect(await app.invoke("bridge_call", { params: {} })).toEqual({
      error: "invalid arguments for bridge_call: method must be a text",
    });
    expect(await app.invoke("bridge_call", { method: "auth.status" })).toEqual({
      error: "invalid arguments for bridge_call: params is required",
    });
    expect(app.bridgeLines().length).toBe(before);

    // The child ends while the call waits; the next call starts another.
    expect(await app.bridgeCall("network.disconnect")).toEqual({ error: "desktop bridge exited" });
    expect(await app.bridgeCall("presence.leave")).toEqual({ result: null });
    expect(app.bridgeLog().filter((e) => e.event === "start")).toHaveLength(2);
    const ids = app.bridgeLines().map((line) => Number((JSON.parse(line) as { id: string }).id));
    expect(ids).toEqual(ids.map((_, i) => i + 1));
  });

  it("says when there is no bridge, or one that cannot run", async () => {
    const missing = await suite.launch({ bridge: { program: "missing" } });
    expect(await missing.bridgeCall("auth.status")).toEqual({ error: "desktop bridge is not installed" });
    const broken = await suite.launch({ bridge: { program: "not-executable" } });
    expect(await broken.bridgeCall("auth.status")).toEqual({ error: "desktop bridge failed to start" });
  });

  it("answers fifty calls at once, each with its own answer", async () => {
    const app = await suite.launch({
      bridge: { methods: { "auth.status": { no_answer: true }, "profiles.lookup": { echo: true, delay_ms: 50 } } },
    });
    const replies = await app.session.executeAsync<unknown[]>(
      `const done = arguments[0];
       const token = window.__HOLVANE_SHELL_TOKEN__;
       const call = (n) => window.webkit.messageHandlers.holvane.postMessage({
         command: "bridge_call", args: { method: "profiles.lookup", params: { user_ids: ["u" + n], n } }, token });
       Promise.all(Array.from({ length: 50 }, (_, n) => call(n))).then(done, (e) => done(String(e)));`,
    );
    expect(replies).toEqual(Array.from({ length: 50 }, (_, n) => ({ result: { user_ids: [`u${n}`], n } })));
  });

  it("keeps the window responsive while calls wait on a slow bridge", async () => {
    const app = await suite.launch({
      bridge: { methods: { "auth.status": { no_answer: true }, "lobbies.list": { result: "late", delay_ms: 5000 } } },
    });
    await app.session.execute(
      `window.__slow = [];
       const token = window.__HOLVANE_SHELL_TOKEN__;
       for (let i = 0; i < 10; i++) {
         window.webkit.messageHandlers.holvane.postMessage({
           command: "bridge_call", args: { method: "lobbies.list", params: {} }, token })
           .then((reply) => window.__slow.push(reply));
       }`,
    );
    await waitUntil(() => app.bridgeLines().length === 11);
    // A native command and the page itself answer at once meanwhile.
    const started = Date.now();
    expect(await app.invoke("deep_link.current")).toEqual({ result: [] });
    expect(await app.session.execute("return document.title")).toBe("Holvane");
    expect(Date.now() - started).toBeLessThan(2500);
    expect(await app.session.execute("return window.__slow.length")).toBe(0);
    await waitUntil(async () => (await app.session.execute<number>("return window.__slow.length")) === 10, 30_000);
    expect(await app.session.execute("return window.__slow")).toEqual(Array(10).fill({ result: "late" }));
  });
});
