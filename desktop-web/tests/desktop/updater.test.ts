// In-application updates in the real window: the program under test asks
// the update server (holvane-standin's, on loopback, trusted through
// SSL_CERT_FILE) for latest.json, downloads the package that
// scripts/make-update.sh made and signed with a key made at test time,
// and the title bar follows it; a click installs the package beside the
// program and restarts it in place. The package holds the program under
// test and a stand-in bridge, each with marker bytes appended, so the
// replacement shows by hash.

import { createHash } from "node:crypto";
import {
  appendFileSync,
  chmodSync,
  copyFileSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  readlinkSync,
  rmSync,
  statSync,
  writeFileSync,
} from "node:fs";
import { createServer } from "node:http";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { DESKTOP_BIN, FAKE_BRIDGE, alive, type DesktopApp } from "./app";
import { desktopSuite } from "./suite";
import { editManifest, makeSigningKey, makeUpdate, startUpdateServer, type SigningKey } from "./update-server";
import { pause, waitUntil } from "../wait";

const suite = desktopSuite();

const VERSION = "0.1.0-beta.11";
/** Long enough for a sanitizer build to start, check and download. */
const UPDATE_WAIT_MS = 90_000;

let work = "";
let key: SigningKey;
let otherKey: SigningKey;
/** The programs packed into the update. */
let newDesktop = "";
let newBridge = "";

const sha256 = (path: string) => createHash("sha256").update(readFileSync(path)).digest("hex");

beforeAll(() => {
  work = mkdtempSync(join(tmpdir(), "hvupd-"));
  key = makeSigningKey(work, "update");
  otherKey = makeSigningKey(work, "other");
  newDesktop = join(work, "holvane-desktop");
  copyFileSync(DESKTOP_BIN, newDesktop);
  appendFileSync(newDesktop, `\nholvane update marker ${process.pid}\n`);
  newBridge = join(work, "holvane-desktop-bridge");
  writeFileSync(newBridge, `#!/bin/sh\n# holvane update marker ${process.pid}\nexec node ${FAKE_BRIDGE} "$@"\n`);
  chmodSync(newBridge, 0o755);
});

afterAll(() => {
  if (work) rmSync(work, { recursive: true, force: true });
});

interface Served {
  out: string;
  server: Awaited<ReturnType<typeof startUpdateServer>>;
  packageName: string;
}

/** An update server of its own for one test, serving a fresh package signed with `signer`. */
async function serveUpdate(options: { signer?: SigningKey; pace?: boolean } = {}): Promise<Served> {
  const out = mkdtempSync(join(work, "out-"));
  const server = await startUpdateServer({
    root: out,
    // The package (about 7 MB from the sanitizer build) arrives over some
    // twenty seconds, so that the percentage still shows when a busy
    // machine is slow to bring up the page: the check and the download
    // begin at start, before the page can be read.
    pace: options.pace ? { bytes: 32 * 1024, everyMs: 100 } : undefined,
  });
  suite.defer(() => server.close());
  const packageName = makeUpdate({
    version: VERSION,
    key: options.signer ?? key,
    base: server.base,
    out,
    desktop: newDesktop,
    bridge: newBridge,
  });
  return { out, server, packageName };
}

function launch(served: Served): Promise<DesktopApp> {
  return suite.launch({
    env: {
      HOLVANE_UPDATER_ENDPOINT: served.server.endpoint,
      HOLVANE_UPDATER_PUBKEY: key.publicKey,
      SSL_CERT_FILE: served.server.certFile,
    },
  });
}

/** The title bar's text as the page shows it. */
function titleBar(app: DesktopApp): Promise<string> {
  return app.session.execute<string>(
    "return document.querySelector('[data-testid=title-bar]')?.innerText.replace(/\\s+/g, ' ') ?? ''",
  );
}

async function waitForTitleBar(app: DesktopApp, pattern: RegExp): Promise<string> {
  let text = "";
  await waitUntil(async () => {
    try {
      text = await titleBar(app);
    } catch {
      return false;
    }
    return pattern.test(text);
  }, UPDATE_WAIT_MS);
  return text;
}

const programs = (app: DesktopApp) => ({
  desktop: join(app.dirs.root, "bin", "holvane-desktop"),
  bridge: join(app.dirs.root, "bin", "holvane-desktop-bridge"),
});

/** The programs beside the one under test, by hash (the bridge beside it is a link to the stand-in at first). */
function hashes(app: DesktopApp) {
  const { desktop, bridge } = programs(app);
  return { desktop: sha256(desktop), bridge: sha256(bridge) };
}

/** Processes running the program from this app's folder (the replaced image counts too). */
function instances(app: DesktopApp): number[] {
  const exe = programs(app).desktop;
  return readdirSync("/proc")
    .filter((name) => /^\d+$/.test(name))
    .map(Number)
    .filter((pid) => {
      try {
        return readlinkSync(`/proc/${pid}/exe`).replace(/ \(deleted\)$/, "") === exe;
      } catch {
        // Gone meanwhile, or not ours to look at.
        return false;
      }
    });
}

describe("in-application update", () => {
  it("downloads with its percentage, offers the update, and a click restarts into the new programs", async () => {
    const served = await serveUpdate({ pace: true });
    const app = await launch(served);
    const before = hashes(app);
    expect(before.desktop).not.toBe(sha256(newDesktop));

    expect(await waitForTitleBar(app, /下载更新 \d+%/)).toMatch(/下载更新 \d+%/);
    expect(await waitForTitleBar(app, new RegExp(`更新 ${VERSION.replace(/\./g, "\\.")}`))).toContain(
      `更新 ${VERSION}`,
    );
    const bridgeStarts = app.bridgeLog().filter((e) => e.event === "start");
    expect(bridgeStarts.length).toBeGreaterThan(0);
    const oldBridge = bridgeStarts.at(-1)!.pid!;
    const checks = served.server.requests().filter((path) => path.endsWith("/latest.json")).length;

    const pid = app.pid;
    await app.session.execute(
      "[...document.querySelectorAll('[data-testid=title-bar] button')].find((b) => b.innerText.includes(arguments[0])).click()",
      [`更新 ${VERSION}`],
    );
    // Installed, then the new image runs in the same process: its
    // executable is the installed file (not the replaced one).
    await waitUntil(() => {
      try {
        return (
          sha256(programs(app).desktop) === sha256(newDesktop) &&
          statSync(`/proc/${pid}/exe`).ino === statSync(programs(app).desktop).ino
        );
      } catch {
        return false;
      }
    }, UPDATE_WAIT_MS);
    expect(readlinkSync(`/proc/${pid}/exe`)).toBe(programs(app).desktop);
    expect(hashes(app)).toEqual({ desktop: sha256(newDesktop), bridge: sha256(newBridge) });
    expect(statSync(programs(app).desktop).mode & 0o777).toBe(0o755);

    // The window comes back with the page started anew: it checks again,
    // and its first bridge call starts a bridge (the new one) while the
    // old one, its input ended, has left.
    await waitUntil(
      () => served.server.requests().filter((path) => path.endsWith("/latest.json")).length > checks,
      UPDATE_WAIT_MS,
    );
    await waitUntil(
      () => app.bridgeLog().filter((e) => e.event === "start").length > bridgeStarts.length,
      UPDATE_WAIT_MS,
    );
    await waitUntil(() => !alive(oldBridge), 20_000);
    await waitUntil(() => {
      try {
        return app.display.x("xdotool", ["search", "--onlyvisible", "--pid", String(pid)]) !== "";
      } catch {
        return false;
      }
    }, UPDATE_WAIT_MS);

    // One instance, which a second start hands its arguments to (a start
    // that found none would become the instance and stay).
    expect(instances(app)).toEqual([pid]);
    const second = app.secondStart([]);
    expect(second).toMatchObject({ code: 0, stderr: "" });
    expect(instances(app)).toEqual([pid]);
  });

  it.each([
    ["a tampered package", "tampered"],
    ["a package signed with another key", "other key"],
  ])("shows 更新失败 for %s and replaces nothing", async (_name, fault) => {
    const served = await serveUpdate({ signer: fault === "other key" ? otherKey : key });
    if (fault === "tampered") {
      const file = join(served.out, served.packageName);
      const bytes = readFileSync(file);
      bytes[bytes.length >> 1]! ^= 0xff;
      writeFileSync(file, bytes);
    }
    const app = await launch(served);
    const before = hashes(app);
    expect(await waitForTitleBar(app, /更新失败/)).toContain("更新失败");
    expect(served.server.requests()).toContain(`/downloads/${served.packageName}`);
    expect(hashes(app)).toEqual(before);
    expect(readlinkSync(`/proc/${app.pid}/exe`)).toBe(programs(app).desktop);
  });

  it.each(["0.1.0-beta.10", "0.1.0-beta.9"])("shows nothing when the server offers %s", async (version) => {
    const served = await serveUpdate();
    editManifest(served.out, (manifest) => {
      manifest.version = version;
    });
    const app = await launch(served);
    await waitUntil(() => served.server.requests().includes("/downloads/latest.json"), UPDATE_WAIT_MS);
    // The page's answer has arrived when the bar would show it; it shows nothing.
    await pause(1000);
    const text = await titleBar(app);
    expect(text).toContain("HOLVANE");
    expect(text).not.toMatch(/更新|正在安装/);
    expect(served.server.requests()).not.toContain(`/downloads/${served.packageName}`);
  });

  it("refuses a package URL that is not https, asking nothing there", async () => {
    const served = await serveUpdate();
    const heard: string[] = [];
    const plain = createServer((req, res) => {
      heard.push(req.url ?? "");
      res.writeHead(404).end();
    });
    await new Promise<void>((done) => plain.listen(0, "127.0.0.1", done));
    suite.defer(() => new Promise<void>((done) => plain.close(() => done())));
    const { port } = plain.address() as AddressInfo;
    editManifest(served.out, (manifest) => {
      for (const entry of Object.values(manifest.platforms)) {
        entry.url = `http://127.0.0.1:${port}/downloads/${served.packageName}`;
      }
    });
    const app = await launch(served);
    expect(await waitForTitleBar(app, /更新失败/)).toContain("更新失败");
    expect(heard).toEqual([]);
  });
});
