// The embedded page as the window serves it: every file of dist byte for
// byte through the application's scheme, and the page kept off the network
// by the policy and the navigation rules (a loopback server that must hear
// nothing stands in for the network), and its emoji drawn in the colour face.

import { readdirSync, readFileSync, statSync } from "node:fs";
import { createServer, type IncomingMessage, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { join, relative } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { DIST_DIR } from "./app";
import { desktopSuite } from "./suite";
import { pause } from "../wait";

const suite = desktopSuite();

const POLICY = "default-src 'self'; connect-src holvane-app:; img-src 'self' data:; style-src 'self' 'unsafe-inline'";

function distFiles(dir = DIST_DIR): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? distFiles(path) : ["/" + relative(DIST_DIR, path)];
  });
}

// Every request and websocket upgrade that reaches it.
let heard: string[] = [];
let server: Server;
let origin = "";

beforeAll(async () => {
  server = createServer((request: IncomingMessage, response) => {
    heard.push(`${request.method} ${request.url}`);
    response.writeHead(200, { "Content-Type": "image/png", "Access-Control-Allow-Origin": "*" }).end("x");
  });
  server.on("upgrade", (request: IncomingMessage, socket) => {
    heard.push(`UPGRADE ${request.url}`);
    socket.destroy();
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});

afterAll(async () => {
  await new Promise<void>((done) => server.close(() => done()));
});

describe("embedded page", () => {
  it("serves every file of dist unchanged, with its type and the policy, and 404 for anything else", async () => {
    const app = await suite.launch();
    const files = distFiles();
    expect(files).toContain("/index.html");
    const served = await app.session.executeAsync<
      Array<{ path: string; status: number; type: string; policy: string; base64: string }>
    >(
      `const [paths, done] = arguments;
       Promise.all(paths.map(async (path) => {
         const response = await fetch(path);
         const bytes = new Uint8Array(await response.arrayBuffer());
         let binary = "";
         for (const b of bytes) binary += String.fromCharCode(b);
         return { path, status: response.status, type: response.headers.get("content-type") ?? "",
                  policy: response.headers.get("content-security-policy") ?? "", base64: btoa(binary) };
       })).then(done, (e) => done(String(e)));`,
      [[...files, "/", "/missing.js", "/assets", "/INDEX.HTML", "/index.html/x"]],
    );
    const types: Record<string, string> = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };
    for (const file of files) {
      const entry = served.find((s) => s.path === file)!;
      expect(entry.status, file).toBe(200);
      expect(Buffer.from(entry.base64, "base64").equals(readFileSync(join(DIST_DIR, file))), file).toBe(true);
      expect(entry.policy, file).toBe(POLICY);
      const extension = file.slice(file.lastIndexOf("."));
      if (types[extension]) expect(entry.type, file).toContain(types[extension]);
    }
    for (const path of ["/", "/missing.js", "/assets", "/INDEX.HTML", "/index.html/x"]) {
      expect(served.find((s) => s.path === path)!.status, path).toBe(404);
    }
    expect(await app.session.url()).toBe("holvane-app://localhost/index.html");
  });

  // Emoji come from the colour face the page's font list names: one
  // coloured glyph each, a skin tone and a family joined into one (a
  // monochrome face draws them in the text's colour, the tone as a second
  // glyph and the family as three faces).
  it("draws emoji in colour, a skin tone and a family each as one glyph", async () => {
    const app = await suite.launch();
    const drawn = await app.session.execute<{ coloured: number; widths: Record<string, number> }>(
      `const canvas = document.createElement("canvas");
       canvas.width = canvas.height = 64;
       const ctx = canvas.getContext("2d");
       ctx.font = "32px " + getComputedStyle(document.body).fontFamily;
       ctx.fillStyle = "#000";
       ctx.textBaseline = "top";
       ctx.fillText("\u{1F44B}", 0, 0);
       const pixels = ctx.getImageData(0, 0, 64, 64).data;
       let coloured = 0;
       for (let i = 0; i < pixels.length; i += 4) {
         const [r, g, b, a] = pixels.slice(i, i + 4);
         if (a > 128 && Math.max(r, g, b) - Math.min(r, g, b) > 60) coloured++;
       }
       const widths = {};
       for (const [name, text] of Object.entries({
         man: "\u{1F468}",
         family: "\u{1F468}\u200D\u{1F469}\u200D\u{1F467}",
         thumb: "\u{1F44D}",
         toned: "\u{1F44D}\u{1F3FD}",
       })) widths[name] = ctx.measureText(text).width;
       return { coloured, widths };`,
    );
    expect(drawn.coloured, JSON.stringify(drawn)).toBeGreaterThan(50);
    expect(drawn.widths.family, JSON.stringify(drawn)).toBeLessThan(drawn.widths.man * 1.5);
    expect(drawn.widths.toned, JSON.stringify(drawn)).toBeLessThan(drawn.widths.thumb * 1.5);
  });

  it("keeps the page off the network and on its own origin", async () => {
    heard = [];
    const app = await suite.launch();
    const outcome = await app.session.executeAsync<Record<string, string>>(
      `const [origin, done] = arguments;
       const result = {};
       const settle = (name, promise) => promise.then((v) => { result[name] = v; }, (e) => { result[name] = "refused: " + e; });
       const image = (src) => new Promise((ok) => {
         const img = new Image();
         img.onload = () => ok("shown " + img.naturalWidth);
         img.onerror = () => ok("refused");
         img.src = src;
         document.body.appendChild(img);
       });
       const socket = () => new Promise((ok) => {
         try {
           const ws = new WebSocket(origin.replace("http", "ws") + "/socket");
           ws.onopen = () => ok("open");
           ws.onerror = () => ok("refused");
         } catch (e) { ok("refused: " + e); }
       });
       window.__inline = "not run";
       const script = document.createElement("script");
       script.textContent = "window.__inline = 'ran'";
       document.body.appendChild(script);
       try { eval("1"); result.eval = "ran"; } catch (e) { result.eval = "refused: " + e.name; }
       try { new Function("return 1")(); result.func = "ran"; } catch (e) { result.func = "refused: " + e.name; }
       const frame = document.createElement("iframe");
       frame.src = origin + "/frame";
       document.body.appendChild(frame);
       Promise.all([
         settle("fetch", fetch(origin + "/fetch").then((r) => "answered " + r.status)),
         settle("xhr", new Promise((ok, fail) => {
           const x = new XMLHttpRequest();
           x.onload = () => ok("answered " + x.status);
           x.onerror = () => fail("error");
           x.open("GET", origin + "/xhr");
           x.send();
         })),
         settle("socket", socket()),
         settle("remoteImage", image(origin + "/image.png")),
         settle("dataImage", image("data:image/gif;base64,R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==")),
       ]).then(() => { result.inline = window.__inline; done(result); });`,
      [origin],
    );
    expect(outcome.fetch).toMatch(/^refused/);
    expect(outcome.xhr).toMatch(/^refused/);
    expect(outcome.socket).toMatch(/^refused/);
    expect(outcome.remoteImage).toBe("refused");
    expect(outcome.dataImage).toBe("shown 1");
    expect(outcome.inline).toBe("not run");
    expect(outcome.eval).toBe("refused: EvalError");
    expect(outcome.func).toBe("refused: EvalError");

    // Navigating the view away is refused; the page stays.
    await app.session.execute("window.__stay = 1; location.href = arguments[0] + '/navigate'", [origin]);
    await app.session.execute("window.open(arguments[0] + '/window'); return 1", [origin]);
    await app.session.execute("location.href = 'holvane://invite?lobby_id=a&code=b'; return 1");
    await pause(1500);
    expect(await app.session.url()).toBe("holvane-app://localhost/index.html");
    expect(await app.session.execute("return window.__stay")).toBe(1);
    expect(heard).toEqual([]);
  });
});
