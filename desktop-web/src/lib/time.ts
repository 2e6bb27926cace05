/** Whole seconds from `now` until `time` (both in ms since the epoch), rounded up; never negative. */
export function secondsUntil(time: number, now: number = Date.now()): number {
  return Math.max(0, Math.ceil((time - now) / 1000));
}

/**
 * How long ago a Unix time (seconds) was, in whole seconds, minutes, hours
 * or days; "—" for none (absent or 0), "刚刚" for a time in the future.
 */
export function relativeTime(unixSeconds: number | null | undefined, now: number = Date.now()): string {
  if (typeof unixSeconds !== "number" || !Number.isFinite(unixSeconds) || unixSeconds === 0) return "—";
  const age = Math.floor(now / 1000) - unixSeconds;
  if (age < 0) return "刚刚";
  if (age < 60) return `${Math.floor(age)} 秒前`;
  if (age < 3600) return `${Math.floor(age / 60)} 分钟前`;
  if (age < 86_400) return `${Math.floor(age / 3600)} 小时前`;
  return `${Math.floor(age / 86_400)} 天前`;
}
