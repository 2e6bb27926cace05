// Waits in the desktop tests: bounded and generous, since a loaded 2-core
// machine runs a sanitizer build of the application.

/** Polls `probe` until it gives true, for at most `timeoutMs`. */
export async function waitUntil(probe: () => boolean | Promise<boolean>, timeoutMs = 30_000): Promise<void> {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await probe()) return;
    if (Date.now() > deadline) throw new Error("condition not met in time");
    await new Promise((done) => setTimeout(done, 50));
  }
}

/** Waits `ms` (only to show that something does not happen meanwhile). */
export function pause(ms: number): Promise<void> {
  return new Promise((done) => setTimeout(done, ms));
}
