import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { startPoll } from "./poll";

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("startPoll", () => {
  it("runs at once, then on every tick, numbering the runs", async () => {
    const runs: number[] = [];
    const stop = startPoll(async (run) => void runs.push(run), 1000);
    expect(runs).toEqual([0]);
    await vi.advanceTimersByTimeAsync(3000);
    expect(runs).toEqual([0, 1, 2, 3]);
    stop();
    await vi.advanceTimersByTimeAsync(5000);
    expect(runs).toEqual([0, 1, 2, 3]);
  });

  it("skips the ticks that fall while a run still waits", async () => {
    let started = 0;
    let finish: () => void = () => {};
    const stop = startPoll(() => {
      started += 1;
      return new Promise<void>((done) => (finish = done));
    }, 1000);
    await vi.advanceTimersByTimeAsync(3000);
    expect(started).toBe(1);
    finish();
    await vi.advanceTimersByTimeAsync(1000);
    expect(started).toBe(2);
    stop();
  });

  it("goes on after a failed run", async () => {
    let runs = 0;
    const stop = startPoll(async () => {
      runs += 1;
      throw "service unavailable";
    }, 1000);
    await vi.advanceTimersByTimeAsync(2000);
    expect(runs).toBe(3);
    stop();
  });
});
