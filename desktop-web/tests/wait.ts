// Waits in the browser and desktop tests: bounded and generous, since CI
// machines are slow (and the desktop tests run a sanitizer build).

/** Polls `probe` until it gives true, for at most `timeoutMs`. */
export async function waitUntil(probe: () => boolean | Promise<boolean>, timeoutMs = 15_000): Promise<void> {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await probe()) return;
    if (Date.now() > deadline) throw new Error("condition not met in time");
    await new Promise((done) => setTimeout(done, 20));
  }
}

/** Waits `ms` (only to show that something does not happen meanwhile). */
export function pause(ms: number): Promise<void> {
  return new Promise((done) => setTimeout(done, ms));
}
