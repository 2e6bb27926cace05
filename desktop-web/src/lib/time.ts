/** Whole seconds from `now` until `time` (both in ms since the epoch), rounded up; never negative. */
export function secondsUntil(time: number, now: number = Date.now()): number {
  return Math.max(0, Math.ceil((time - now) / 1000));
}
