// Whatever a desktop test starts goes when the test's process goes, however
// it goes (kill -9 of the vitest worker, a crash): each program leads a
// process group of its own, and holvane-test-reaper (the C++ tests' own,
// testsupport/reaper.h) keeps the list of these groups and kills the ones
// that still have members once this process has gone. Stopping them in
// the test stays the normal way; this covers the case where that never runs.

import { spawn, type ChildProcess, type SpawnOptions } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const repoDir = resolve(fileURLToPath(new URL("../../..", import.meta.url)));
export const REAPER_BIN = join(
  repoDir,
  process.env.ASAN_DIR ?? "build/asan",
  "testsupport",
  "reaper",
  "holvane-test-reaper",
);

/** `pid`'s start time (field 22 of /proc/<pid>/stat); undefined once it has gone. */
export function startTimeOf(pid: number): string | undefined {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2).split(" ")[19];
  } catch {
    return undefined;
  }
}

let reaper: ChildProcess | null = null;

/**
 * One line to this process's reaper, started the first time. It stays this
 * process's child (-stay), in a session of its own: node ends a child's
 * standard input once the child has exited, so it may not fork away.
 */
function tell(line: string): void {
  if (!reaper) {
    if (!existsSync(REAPER_BIN)) return;
    reaper = spawn(REAPER_BIN, ["-stay"], { detached: true, stdio: ["pipe", "ignore", "ignore"] });
    // Without it the programs still run; only the guard is missing.
    reaper.on("error", () => {});
    reaper.stdin!.on("error", () => {});
    // Neither the reaper nor its socket keeps this process from ending.
    reaper.unref();
    (reaper.stdin as unknown as { unref(): void }).unref();
  }
  reaper.stdin!.write(line + "\n");
}

/**
 * `spawn`, with the program leading a process group of its own (what it
 * starts stays in it) that is killed if this process dies first; with
 * `ownGroup` false it stays in this process's group and is killed alone. A group
 * stays listed after its program ends: whatever the program left in it goes
 * too. The reaper leaves alone a group whose leader's id another process has
 * got since, as that group had no member any more.
 */
export function spawnGuarded(
  command: string,
  args: readonly string[],
  options: SpawnOptions,
  ownGroup = true,
): ChildProcess {
  const child = spawn(command, args, { ...options, detached: ownGroup });
  const start = child.pid === undefined ? undefined : startTimeOf(child.pid);
  if (start !== undefined) tell(`group ${child.pid} ${start}`);
  return child;
}
