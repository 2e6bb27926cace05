// The words, figures and grades the voice views and the diagnostics make of
// the daemon snapshot: path labels, the average latency, a connection's
// quality and the voice card's first line.

import {
  QUALITY_JITTER_FAIR_MS,
  QUALITY_JITTER_GOOD_MS,
  QUALITY_LATENCY_FAIR_MS,
  QUALITY_LATENCY_GOOD_MS,
  QUALITY_LOSS_FAIR_PERCENT,
  QUALITY_LOSS_GOOD_PERCENT,
} from "../constants";
import type { ConnectedPeer, Snapshot } from "./daemon";

/** The separator of every compound text: a space, a middle dot, a space. */
export const SEPARATOR = " · ";

export const PATH_LABELS: Readonly<Record<string, string>> = Object.freeze({
  direct: "直连",
  derp: "中继",
  "next-hop": "中转",
  waiting: "连接中",
  degraded: "不稳定",
  "no-peers": "等待成员",
  inactive: "未连接",
});

/** The label of a path word; a word without one ("unresolved", a newer daemon's) as it comes; none: "未连接". */
export function pathLabel(word: string | undefined | null): string {
  if (!word) return PATH_LABELS.inactive;
  return Object.hasOwn(PATH_LABELS, word) ? PATH_LABELS[word] : word;
}

export type Quality = "good" | "fair" | "poor" | "unknown";

const RANK: Record<Exclude<Quality, "unknown">, number> = { good: 0, fair: 1, poor: 2 };

function isFiniteNumber(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

function grade(value: number, good: number, fair: number): Exclude<Quality, "unknown"> {
  if (value < good) return "good";
  if (value < fair) return "fair";
  return "poor";
}

/**
 * A connection's quality from what was measured of it: the worst of the
 * latency's verdict (only when above 0: 0 means not measured), the loss's and
 * the jitter's (0 counts for both). Nothing measured gives "unknown".
 */
export function connectionQuality(latencyMs?: unknown, lossPercent?: unknown, jitterMs?: unknown): Quality {
  const verdicts: Exclude<Quality, "unknown">[] = [];
  if (isFiniteNumber(latencyMs) && latencyMs > 0) {
    verdicts.push(grade(latencyMs, QUALITY_LATENCY_GOOD_MS, QUALITY_LATENCY_FAIR_MS));
  }
  if (isFiniteNumber(lossPercent)) {
    verdicts.push(grade(lossPercent, QUALITY_LOSS_GOOD_PERCENT, QUALITY_LOSS_FAIR_PERCENT));
  }
  if (isFiniteNumber(jitterMs)) verdicts.push(grade(jitterMs, QUALITY_JITTER_GOOD_MS, QUALITY_JITTER_FAIR_MS));
  if (verdicts.length === 0) return "unknown";
  return verdicts.reduce((worst, verdict) => (RANK[verdict] > RANK[worst] ? verdict : worst));
}

/** The mean measured round trip over all of the network's peers, whole milliseconds; 0 when none is measured. */
export function averageLatency(peers: readonly ConnectedPeer[] | null | undefined): number {
  const measured = (peers ?? []).map((peer) => peer?.latency_ms).filter((ms) => isFiniteNumber(ms) && ms > 0);
  if (measured.length === 0) return 0;
  const mean = (measured as number[]).reduce((sum, ms) => sum + ms, 0) / measured.length;
  return Math.round(mean);
}

/** The voice card's first line while voice is joined: the relay wins over a direct summary. */
export function voiceStatusText(snapshot: Snapshot): string {
  if (snapshot.status?.relay_used === true) return `语音已连接${SEPARATOR}中继`;
  if (snapshot.status?.path_summary === "direct") return `语音已连接${SEPARATOR}直连`;
  return "语音已连接";
}
