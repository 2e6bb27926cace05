// The update server of the real-window tests: holvane-standin's, serving
// one folder under /downloads/ (latest.json and the packages that
// scripts/make-update.sh writes there) over TLS with a certificate of the
// stand-in's own authority, which the program trusts only through
// SSL_CERT_FILE in its environment. Also the signing keys (minisign, made
// at test time) and the update packages themselves.

import { execFileSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { REPO_DIR } from "./app";
import { StandIn } from "./standin";

export interface UpdateServerOptions {
  /** The folder served under /downloads/ (only the plain files directly in it). */
  root: string;
  /** Answers are sent this many bytes at a time, this far apart, so that a download takes a while. */
  pace?: { bytes: number; everyMs: number };
}

export interface UpdateServer {
  /** "https://127.0.0.1:<port>/downloads" */
  base: string;
  /** The manifest's URL: the program's update endpoint. */
  endpoint: string;
  /** The certificate to put in SSL_CERT_FILE. */
  certFile: string;
  /** The paths asked for so far, in order. */
  requests(): string[];
  close(): Promise<void>;
}

export async function startUpdateServer(options: UpdateServerOptions): Promise<UpdateServer> {
  const standin = await StandIn.start({
    updates: { root: options.root, pace_bytes: options.pace?.bytes ?? 0, pace_ms: options.pace?.everyMs ?? 0 },
  });
  const base = standin.updateURL;
  return {
    base,
    endpoint: `${base}/latest.json`,
    certFile: standin.caFile,
    requests: () => standin.requests("updates").map((request) => request.split(" ")[1] ?? ""),
    close: () => standin.stop(),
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
