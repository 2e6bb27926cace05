#!/usr/bin/env node
// A stand-in for holvane-desktop-bridge: reads bridge request lines on
// standard input and answers them from a scenario file, the format the
// page's FakeShell reads (../fixtures/README.md), with behaviours of its own
// for the shell's tests. Started by the shell, it is told what to do
// through its environment (which the shell passes on unchanged):
//
//   HOLVANE_FAKE_BRIDGE_SCENARIO  the scenario file (no file: every method
//                                 fails with "no scripted answer for …")
//   HOLVANE_FAKE_BRIDGE_LOG       a file that gets one JSON line per event:
//                                 {"event":"start","pid":N} and
//                                 {"event":"line","line":"<as read>"},
//                                 each with "ts", when it happened in
//                                 wall-clock milliseconds (for benchmarks)
//   HOLVANE_FAKE_BRIDGE_EXIT_AFTER  exit after reading this many lines
//                                 (0: at start, before reading any)
//   HOLVANE_FAKE_BRIDGE_LISTEN    a Unix socket path: instead of its own
//                                 standard streams, serve every connection
//                                 to it as one bridge's lines, until a
//                                 signal ends the program; "exit" (and
//                                 EXIT_AFTER) end that connection. Logs
//                                 {"event":"listening","pid":N} once and
//                                 {"event":"connect"} per connection. For
//                                 benchmarks that start the shell often:
//                                 the shell's child is then a small relay
//                                 to the socket, and node's own start-up
//                                 is paid once, not per start.
//
// Per method, beside result, error and delay_ms:
//   "no_answer": true       never answer
//   "echo": true            the result is the request's params
//   "id": <JSON>            answer with this id instead of the request's
//   "split": true           write the answer line in two writes
//   "hold": true            keep the answer, and write it in one write
//                           together with the next answer
//   "garbage_before": text  first write the line text (not JSON)
//   "overlong_before": n    first write a line of n bytes that is not JSON
//   "exit": true            exit at once, answering nothing
//   "sequence": [answers]   the first call gets the first answer (of the
//                           form above), the next the next; the last one
//                           stays (a state that changes: signed in, then
//                           signed out)

import { appendFileSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { performance } from "node:perf_hooks";
import process from "node:process";
import { setTimeout } from "node:timers";
import { loadScenario } from "../fixtures/scenario.mjs";

const env = process.env;
const methods = env.HOLVANE_FAKE_BRIDGE_SCENARIO ? loadScenario(env.HOLVANE_FAKE_BRIDGE_SCENARIO).methods : {};
const exitAfter = env.HOLVANE_FAKE_BRIDGE_EXIT_AFTER === undefined ? -1 : Number(env.HOLVANE_FAKE_BRIDGE_EXIT_AFTER);

function log(event) {
  if (env.HOLVANE_FAKE_BRIDGE_LOG) {
    const ts = performance.timeOrigin + performance.now();
    appendFileSync(env.HOLVANE_FAKE_BRIDGE_LOG, JSON.stringify({ ...event, ts }) + "\n");
  }
}

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// One bridge's lines: `input` is read, answers go to `output`, and `exit`
// ends this bridge at once; nothing is read after it.
function serve(input, output, exit) {
  let ended = false;
  const end = () => {
    ended = true;
    exit();
  };
  let held = "";
  const write = (text) => output.write(text);
  const calls = new Map();

  function scriptFor(method) {
    const script = methods[method] ?? { error: `no scripted answer for bridge method ${method}` };
    if (!Array.isArray(script.sequence) || script.sequence.length === 0) return script;
    const n = calls.get(method) ?? 0;
    calls.set(method, n + 1);
    return script.sequence[Math.min(n, script.sequence.length - 1)];
  }

  async function answer(request) {
    const script = scriptFor(request.method);
    if (script.exit) {
      end();
      return;
    }
    if (script.delay_ms) await sleep(script.delay_ms);
    if (script.no_answer) return;
    const response = { id: "id" in script ? script.id : request.id };
    if (typeof script.error === "string") response.error = script.error;
    else if (script.echo) response.result = request.params;
    else if ("result" in script) response.result = script.result;
    let text = JSON.stringify(response) + "\n";
    if (typeof script.garbage_before === "string") write(script.garbage_before + "\n");
    if (script.overlong_before) write("x".repeat(script.overlong_before) + "\n");
    if (script.hold) {
      held += text;
      return;
    }
    text = held + text;
    held = "";
    if (script.split) {
      const half = Math.floor(text.length / 2);
      write(text.slice(0, half));
      await sleep(100);
      write(text.slice(half));
    } else {
      write(text);
    }
  }

  if (exitAfter === 0) {
    end();
    return;
  }
  let buffered = "";
  let lines = 0;
  let inFlight = 0;
  let inputEnded = false;
  const finished = () => {
    inFlight--;
    if (inputEnded && inFlight === 0) end();
  };
  input.on("data", (chunk) => {
    buffered += chunk.toString("utf8");
    for (let at = buffered.indexOf("\n"); !ended && at >= 0; at = buffered.indexOf("\n")) {
      const line = buffered.slice(0, at);
      buffered = buffered.slice(at + 1);
      log({ event: "line", line });
      lines++;
      let request;
      try {
        request = JSON.parse(line);
      } catch {
        write(JSON.stringify({ error: "invalid request" }) + "\n");
        continue;
      }
      inFlight++;
      void answer(request).finally(finished);
      if (lines === exitAfter) end();
    }
  });
  // Like the bridge: at the end of its input, the requests still running
  // are answered, then it ends.
  input.on("end", () => {
    inputEnded = true;
    if (inFlight === 0) end();
  });
}

if (env.HOLVANE_FAKE_BRIDGE_LISTEN) {
  const path = env.HOLVANE_FAKE_BRIDGE_LISTEN;
  const server = createServer((socket) => {
    log({ event: "connect" });
    socket.on("error", () => socket.destroy());
    // Its end flushes what was written, like a bridge that exits.
    serve(socket, socket, () => socket.end());
  });
  server.listen(path, () => log({ event: "listening", pid: process.pid }));
  for (const signal of ["SIGTERM", "SIGINT"]) {
    process.on(signal, () => {
      rmSync(path, { force: true });
      process.exit(0);
    });
  }
} else {
  log({ event: "start", pid: process.pid });
  serve(process.stdin, process.stdout, () => process.exit(0));
}
