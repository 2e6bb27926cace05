import { describe, expect, it } from "vitest";
import type { ConnectedPeer, Snapshot } from "./daemon";
import { averageLatency, connectionQuality, pathLabel, voiceStatusText } from "./voiceFormat";

describe("connectionQuality", () => {
  it.each<[string, unknown[], string]>([
    ["nothing measured", [undefined, undefined, undefined], "unknown"],
    ["no numbers at all", ["40", null, NaN], "unknown"],
    ["only a latency of 0 (not measured)", [0, undefined, undefined], "unknown"],
    ["a latency of 0 is left out, loss and jitter 0 count", [0, 0, 0], "good"],
    ["all good", [59, 1.9, 29], "good"],
    ["latency at the fair bound", [60, 0, 0], "fair"],
    ["latency at the poor bound", [150, 0, 0], "poor"],
    ["loss at the fair bound", [10, 2, 0], "fair"],
    ["loss at the poor bound", [10, 8, 0], "poor"],
    ["jitter at the fair bound", [10, 0, 30], "fair"],
    ["jitter at the poor bound", [10, 0, 60], "poor"],
    ["the worst wins over good ones", [20, 9, 0], "poor"],
    ["fair beats good", [20, 2.345, 0], "fair"],
    ["a negative latency is not measured", [-5, undefined, undefined], "unknown"],
    ["infinite values count as missing", [Infinity, -Infinity, undefined], "unknown"],
  ])("%s", (_name, [latency, loss, jitter], expected) => {
    expect(connectionQuality(latency, loss, jitter)).toBe(expected);
  });
});

describe("averageLatency", () => {
  const peers = (...latencies: unknown[]) => latencies.map((latency_ms) => ({ latency_ms }) as ConnectedPeer);
  it.each<[string, ConnectedPeer[] | null | undefined, number]>([
    ["40 and 81 give 61 (halves up)", peers(40, 81), 61],
    ["0 and missing are left out", peers(40, 0, undefined, 81), 61],
    ["nothing measured gives 0", peers(0, undefined), 0],
    ["no peers give 0", [], 0],
    ["peers null give 0", null, 0],
    ["fractions are averaged, then rounded", peers(10.2, 10.2), 10],
  ])("%s", (_name, list, expected) => {
    expect(averageLatency(list)).toBe(expected);
  });
});

describe("pathLabel", () => {
  it.each([
    ["direct", "直连"],
    ["derp", "中继"],
    ["next-hop", "中转"],
    ["waiting", "连接中"],
    ["degraded", "不稳定"],
    ["no-peers", "等待成员"],
    ["inactive", "未连接"],
    ["unresolved", "unresolved"],
    ["a-newer-word", "a-newer-word"],
    ["", "未连接"],
    ["toString", "toString"],
  ])("%j gives %j", (word, label) => {
    expect(pathLabel(word)).toBe(label);
  });

  it("gives 未连接 for no word", () => {
    expect(pathLabel(undefined)).toBe("未连接");
  });
});

describe("voiceStatusText", () => {
  const snapshot = (status: Snapshot["status"]): Snapshot => ({
    daemon_available: true,
    status,
    voice: { joined: true },
  });
  it.each<[string, Snapshot, string]>([
    [
      "the relay wins over a direct summary",
      snapshot({ relay_used: true, path_summary: "direct" }),
      "语音已连接 · 中继",
    ],
    ["direct", snapshot({ relay_used: false, path_summary: "direct" }), "语音已连接 · 直连"],
    ["another summary", snapshot({ path_summary: "next-hop" }), "语音已连接"],
    ["no status record", { daemon_available: true, voice: { joined: true } }, "语音已连接"],
  ])("%s", (_name, value, expected) => {
    expect(voiceStatusText(value)).toBe(expected);
  });
});
