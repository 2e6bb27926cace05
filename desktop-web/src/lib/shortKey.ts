import { SHORT_KEY_HEAD, SHORT_KEY_MAX, SHORT_KEY_TAIL } from "../constants";

/** A key as the diagnostics show it: whole up to 16 characters, else its first 8, "…" and its last 6; "—" for none. */
export function shortKey(key: string | null | undefined): string {
  if (!key) return "—";
  if (key.length <= SHORT_KEY_MAX) return key;
  return `${key.slice(0, SHORT_KEY_HEAD)}…${key.slice(-SHORT_KEY_TAIL)}`;
}
