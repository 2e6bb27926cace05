import { describe, expect, it } from "vitest";
import { joinClasses } from "./classes";
import { clampMenuPosition } from "./menuPosition";
import { shortKey } from "./shortKey";
import { relativeTime, secondsUntil } from "./time";

type MenuArgs = [x: number, y: number, width: number, height: number, viewportWidth: number, viewportHeight: number];

describe("clampMenuPosition", () => {
  it.each<[string, MenuArgs, { left: number; top: number }]>([
    ["fits where it opened", [100, 100, 192, 150, 1024, 768], { left: 100, top: 100 }],
    ["over the bottom right corner", [1000, 700, 192, 150, 1024, 768], { left: 824, top: 610 }],
    ["left of and above the window", [-5, 3, 192, 150, 1024, 768], { left: 8, top: 8 }],
    ["exactly touching the margin", [824, 610, 192, 150, 1024, 768], { left: 824, top: 610 }],
    ["one pixel past the margin", [825, 611, 192, 150, 1024, 768], { left: 824, top: 610 }],
    ["larger than the window", [50, 50, 500, 400, 300, 200], { left: 8, top: 8 }],
  ])("%s", (_name, args, expected) => {
    expect(clampMenuPosition(...args)).toEqual(expected);
  });

  it("takes another margin", () => {
    expect(clampMenuPosition(1000, 700, 192, 150, 1024, 768, 0)).toEqual({ left: 832, top: 618 });
  });
});

describe("secondsUntil", () => {
  it.each([
    [10_000, 0, 10],
    [10_001, 0, 11],
    [9_999, 0, 10],
    [1, 0, 1],
    [0, 0, 0],
    [0, 5_000, 0],
  ])("from %i at %i is %i", (time, now, expected) => {
    expect(secondsUntil(time, now)).toBe(expected);
  });

  it("counts from the current time by default", () => {
    expect(secondsUntil(Date.now() + 60_000)).toBeGreaterThanOrEqual(59);
  });
});

describe("joinClasses", () => {
  it("joins the truthy parts with single spaces", () => {
    expect(joinClasses("btn", false, null, undefined, 0, "", "btn-error")).toBe("btn btn-error");
    expect(joinClasses()).toBe("");
  });
});

describe("shortKey", () => {
  const key = "mQ3kR7vT9wX2yZ4aB6cD8eF0gH1iJ3kL5mN7oP9qR0s=";
  it.each<[string, string | null | undefined, string]>([
    ["none", undefined, "—"],
    ["null", null, "—"],
    ["empty", "", "—"],
    ["16 characters, whole", "0123456789abcdef", "0123456789abcdef"],
    ["17 characters, shortened", "0123456789abcdefg", "01234567…bcdefg"],
    ["a 44-character key", key, "mQ3kR7vT…9qR0s="],
  ])("%s", (_name, value, expected) => {
    expect(shortKey(value)).toBe(expected);
  });
});

describe("relativeTime", () => {
  const now = Date.parse("2026-01-15T10:00:00.900Z");
  const at = (secondsAgo: number) => Math.floor(now / 1000) - secondsAgo;
  it.each<[string, number | null | undefined, string]>([
    ["null", null, "—"],
    ["absent", undefined, "—"],
    ["zero", 0, "—"],
    ["a time in the future", at(-30), "刚刚"],
    ["this very second", at(0), "0 秒前"],
    ["59 s ago", at(59), "59 秒前"],
    ["90 s ago", at(90), "1 分钟前"],
    ["59 min 59 s ago", at(3599), "59 分钟前"],
    ["an hour ago", at(3600), "1 小时前"],
    ["23 h 59 min ago", at(86_399), "23 小时前"],
    ["a day ago", at(86_400), "1 天前"],
    ["ten days ago", at(864_000), "10 天前"],
  ])("%s", (_name, time, expected) => {
    expect(relativeTime(time, now)).toBe(expected);
  });
});
