import { describe, expect, it } from "vitest";
import { joinClasses } from "./classes";
import { clampMenuPosition } from "./menuPosition";
import { secondsUntil } from "./time";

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
