// The update server of the real-window tests: node's https on loopback,
// serving one folder under /downloads/ (latest.json and the packages that
// scripts/make-update.sh writes there), with a certificate made at test time
// by openssl that the program trusts only through SSL_CERT_FILE in its
// environment. Also the signing keys (minisign, made at test time) and the
// update packages themselves.

import { execFileSync } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createServer, type Server } from "node:https";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { REPO_DIR } from "./app";

export interface UpdateServerOptions {
  /** The folder served under /downloads/ (only the files directly in it). */
  root: string;
  /** Packages are sent this many bytes at a time, this far apart, so that a download takes a while. */
  pace?: { bytes: number; everyMs: number };
}

export interface UpdateServer {
  /** "https://127.0.0.1:<port>/downloads" */
  base: string;
  /** The manifest's URL: the program's update endpoint. */
  endpoint: string;
  /** The certificate to put in SSL_CERT_FILE. */
  certFile: string;
  /** The paths asked for, in order. */
  requests: string[];
  close(): Promise<void>;
}

export async function startUpdateServer(options: UpdateServerOptions): Promise<UpdateServer> {
  const tls = mkdtempSync(join(tmpdir(), "hvtls-"));
  const certFile = join(tls, "cert.pem");
  const keyFile = join(tls, "key.pem");
  execFileSync(
    "openssl",
    [
      "req",
      "-x509",
      "-newkey",
      "ec",
      "-pkeyopt",
      "ec_paramgen_curve:prime256v1",
      "-nodes",
      "-keyout",
      keyFile,
      "-out",
      certFile,
      "-days",
      "1",
      "-subj",
      "/CN=holvane test update server",
      "-addext",
      "subjectAltName=IP:127.0.0.1,DNS:localhost",
    ],
    { stdio: "ignore" },
  );
  const requests: string[] = [];
  const server: Server = createServer({ cert: readFileSync(certFile), key: readFileSync(keyFile) }, (req, res) => {
    const path = new URL(req.url ?? "/", "https://x").pathname;
    requests.push(path);
    const name = path.startsWith("/downloads/") ? path.slice("/downloads/".length) : "";
    if (req.method !== "GET" || !readdirSync(options.root).includes(name)) {
      res.writeHead(404, { "Content-Type": "application/json" }).end('{"error":"not found"}');
      return;
    }
    const file = join(options.root, name);
    if (!statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    const body = readFileSync(file);
    const json = name.endsWith(".json");
    res.writeHead(200, {
      "Content-Type": json ? "application/json" : "application/gzip",
      "Content-Length": String(body.length),
    });
    if (json || !options.pace) {
      res.end(body);
      return;
    }
    const { bytes, everyMs } = options.pace;
    let at = 0;
    const next = () => {
      if (res.destroyed) return;
      res.write(body.subarray(at, at + bytes));
      at += bytes;
      if (at >= body.length) res.end();
      else setTimeout(next, everyMs);
    };
    next();
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  const { port } = server.address() as AddressInfo;
  const base = `https://127.0.0.1:${port}/downloads`;
  return {
    base,
    endpoint: `${base}/latest.json`,
    certFile,
    requests,
    async close() {
      server.closeAllConnections();
      await new Promise<void>((done) => server.close(() => done()));
      rmSync(tls, { recursive: true, force: true });
    },
  };
}

export interface SigningKey {
  secretFile: string;
  /** The public key as the program takes it (HOLVANE_UPDATER_PUBKEY): Base64 of the key file. */
  publicKey: string;
}

/** A minisign key pair without a password, in `dir`. */
export function makeSigningKey(dir: string, name = "update"): SigningKey {
  const secretFile = join(dir, `${name}.key`);
  const publicFile = join(dir, `${name}.pub`);
  execFileSync("minisign", ["-G", "-W", "-f", "-p", publicFile, "-s", secretFile], { stdio: "ignore" });
  return { secretFile, publicKey: readFileSync(publicFile).toString("base64") };
}

export interface UpdateOptions {
  version: string;
  key: SigningKey;
  /** Where the package will be served. */
  base: string;
  out: string;
  desktop: string;
  bridge: string;
}

/** scripts/make-update.sh: the package, its signature and latest.json in `out`; gives the package's file name. */
export function makeUpdate(options: UpdateOptions): string {
  execFileSync(
    join(REPO_DIR, "scripts", "make-update.sh"),
    [
      "--version",
      options.version,
      "--key",
      options.key.secretFile,
      "--url",
      options.base,
      "--out",
      options.out,
      "--desktop",
      options.desktop,
      "--bridge",
      options.bridge,
    ],
    { stdio: ["ignore", "ignore", "inherit"] },
  );
  return `holvane-desktop-${options.version}-linux-x86_64.tar.gz`;
}

/** Changes the served manifest (the package's URL, its version, its signature). */
export function editManifest(out: string, edit: (manifest: Manifest) => void): void {
  const path = join(out, "latest.json");
  const manifest = JSON.parse(readFileSync(path, "utf8")) as Manifest;
  edit(manifest);
  writeFileSync(path, JSON.stringify(manifest, null, 2));
}

export interface Manifest {
  version: string;
  notes: string;
  pub_date: string;
  platforms: Record<string, { url: string; signature: string }>;
}
