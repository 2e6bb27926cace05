// The voice input preferences kept in the page's local storage. Reading is
// forgiving: every field falls back on its own, and nothing here ever fails.

import {
  DEFAULT_HANGOVER_MS,
  DEFAULT_THRESHOLD_DBFS,
  DEFAULT_VOICE_MODE,
  HANGOVER_MS_MAX,
  HANGOVER_MS_MIN,
  THRESHOLD_DBFS_MAX,
  THRESHOLD_DBFS_MIN,
  VOICE_PREFS_KEY,
} from "../constants";

export const VOICE_MODES = ["voice_activity", "push_to_talk", "open_mic"] as const;
export type VoiceMode = (typeof VOICE_MODES)[number];

export interface VoicePrefs {
  mode: VoiceMode;
  threshold_dbfs: number;
  hangover_ms: number;
}

export type PrefsStorage = Pick<Storage, "getItem" | "setItem">;

export const DEFAULT_VOICE_PREFS: Readonly<VoicePrefs> = Object.freeze({
  mode: DEFAULT_VOICE_MODE,
  threshold_dbfs: DEFAULT_THRESHOLD_DBFS,
  hangover_ms: DEFAULT_HANGOVER_MS,
});

// Even touching `localStorage` can throw where storage is switched off.
function pageStorage(): PrefsStorage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

function clampedNumber(value: unknown, min: number, max: number, fallback: number): number {
  if (typeof value !== "number" || !Number.isFinite(value)) return fallback;
  return Math.min(max, Math.max(min, value));
}

export function loadVoicePrefs(storage: PrefsStorage | null = pageStorage()): VoicePrefs {
  let text: string | null;
  try {
    text = storage ? storage.getItem(VOICE_PREFS_KEY) : null;
  } catch {
    text = null;
  }
  if (!text) return { ...DEFAULT_VOICE_PREFS };
  let stored: unknown;
  try {
    stored = JSON.parse(text);
  } catch {
    return { ...DEFAULT_VOICE_PREFS };
  }
  if (!stored || typeof stored !== "object" || Array.isArray(stored)) return { ...DEFAULT_VOICE_PREFS };
  const record = stored as Record<string, unknown>;
  const mode = VOICE_MODES.find((m) => m === record.mode) ?? DEFAULT_VOICE_MODE;
  return {
    mode,
    threshold_dbfs: clampedNumber(
      record.threshold_dbfs,
      THRESHOLD_DBFS_MIN,
      THRESHOLD_DBFS_MAX,
      DEFAULT_THRESHOLD_DBFS,
    ),
    hangover_ms: clampedNumber(record.hangover_ms, HANGOVER_MS_MIN, HANGOVER_MS_MAX, DEFAULT_HANGOVER_MS),
  };
}

export function saveVoicePrefs(prefs: VoicePrefs, storage: PrefsStorage | null = pageStorage()): void {
  try {
    storage?.setItem(VOICE_PREFS_KEY, JSON.stringify(prefs));
  } catch {
    // A full or disabled storage only loses the preference.
  }
}
