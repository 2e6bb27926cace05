// The text room's rules for its message list and what it shows of a message.

import type { MessageEntry } from "./records";

function byTime(a: MessageEntry, b: MessageEntry): number {
  const at = Number(a.created_at) || 0;
  const bt = Number(b.created_at) || 0;
  if (at !== bt) return at - bt;
  // Equal times: ids compared as text, code unit by code unit ("10" before "9").
  return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
}

/**
 * The kept list plus the fresh entries whose id is new, oldest first. A known
 * id keeps its kept version: polls and pages only ever add messages.
 */
export function mergeMessages(kept: readonly MessageEntry[], fresh: readonly MessageEntry[]): MessageEntry[] {
  const byID = new Map<string, MessageEntry>();
  for (const entry of [...kept, ...fresh]) {
    if (entry && typeof entry.id === "string" && !byID.has(entry.id)) byID.set(entry.id, entry);
  }
  return [...byID.values()].sort(byTime);
}

/** The distinct non-empty authors, in order of first appearance. */
export function authorIDs(messages: readonly MessageEntry[]): string[] {
  const ids = messages.map((m) => m.user_id).filter((id): id is string => typeof id === "string" && id !== "");
  return [...new Set(ids)];
}

/** The file ids of a message's `attachments` text: the non-empty strings of its JSON array, in order. */
export function parseAttachmentIds(text: string | null | undefined): string[] {
  if (!text) return [];
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return [];
  }
  if (!Array.isArray(value)) return [];
  return value.filter((id): id is string => typeof id === "string" && id.length > 0);
}

/** The characters of a text as the service counts them: code points, not UTF-16 units. */
export function characterCount(text: string): number {
  let count = 0;
  for (const _ of text) count += 1;
  return count;
}

function sameDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

/** A message's time: hours and minutes today, the date before them on any other day. */
export function messageTime(seconds: number, now: Date = new Date()): string {
  const moment = new Date(seconds * 1000);
  const time = moment.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit" });
  return sameDay(moment, now) ? time : `${moment.toLocaleDateString()} ${time}`;
}

const SIZE_UNITS = ["KB", "MB", "GB", "TB"];

/** A size in bytes for people: "1023 B", "1.0 KB", "10 KB", "1024 TB"; "—" for anything that is no size. */
export function formatSize(bytes: unknown): string {
  if (typeof bytes !== "number" || !Number.isFinite(bytes) || bytes < 0) return "—";
  if (bytes < 1024) return `${bytes} B`;
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < SIZE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value < 10 ? value.toFixed(1) : Math.round(value)} ${SIZE_UNITS[unit]}`;
}
