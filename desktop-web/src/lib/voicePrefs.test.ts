import { describe, expect, it } from "vitest";
import { DEFAULT_VOICE_PREFS, loadVoicePrefs, saveVoicePrefs, type PrefsStorage } from "./voicePrefs";

class MemoryStorage implements PrefsStorage {
  items = new Map<string, string>();
  writes = 0;
  getItem(key: string) {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.writes++;
    this.items.set(key, value);
  }
}

function stored(text: string | null): MemoryStorage {
  const storage = new MemoryStorage();
  if (text !== null) storage.items.set("holvane.voice_prefs", text);
  return storage;
}

const throwing: PrefsStorage = {
  getItem() {
    throw new Error("storage disabled");
  },
  setItem() {
    throw new Error("quota exceeded");
  },
};

describe("loadVoicePrefs", () => {
  it.each([
    ["nothing stored", null, DEFAULT_VOICE_PREFS],
    ["an empty text", "", DEFAULT_VOICE_PREFS],
    ["JSON null", "null", DEFAULT_VOICE_PREFS],
    ["broken JSON", "{mode:", DEFAULT_VOICE_PREFS],
    ["a number", "42", DEFAULT_VOICE_PREFS],
    ["a text", '"push_to_talk"', DEFAULT_VOICE_PREFS],
    ["an array", "[1,2]", DEFAULT_VOICE_PREFS],
    [
      "a full record",
      '{"mode":"open_mic","threshold_dbfs":-30.5,"hangover_ms":1200}',
      { mode: "open_mic", threshold_dbfs: -30.5, hangover_ms: 1200 },
    ],
    [
      "fields out of range and of the wrong type, each on its own",
      '{"mode":"push_to_talk","threshold_dbfs":-80,"hangover_ms":"500"}',
      { mode: "push_to_talk", threshold_dbfs: -60, hangover_ms: 300 },
    ],
    [
      "values above the ranges",
      '{"mode":"voice_activity","threshold_dbfs":-5,"hangover_ms":99999}',
      { mode: "voice_activity", threshold_dbfs: -20, hangover_ms: 2000 },
    ],
    [
      "an unknown mode and a number too large to be finite",
      '{"mode":"loud","threshold_dbfs":1e999,"hangover_ms":null}',
      DEFAULT_VOICE_PREFS,
    ],
    ["a mode of the wrong case", '{"mode":"Open_Mic"}', DEFAULT_VOICE_PREFS],
  ])("%s", (_name, text, expected) => {
    const storage = stored(text);
    expect(loadVoicePrefs(storage)).toEqual(expected);
    expect(storage.writes).toBe(0);
  });

  it("gives the defaults when the storage throws or is missing", () => {
    expect(loadVoicePrefs(throwing)).toEqual(DEFAULT_VOICE_PREFS);
    expect(loadVoicePrefs(null)).toEqual(DEFAULT_VOICE_PREFS);
  });

  it("hands out a fresh record each time", () => {
    const first = loadVoicePrefs(stored(null));
    first.mode = "open_mic";
    expect(loadVoicePrefs(stored(null)).mode).toBe("voice_activity");
  });
});

describe("saveVoicePrefs", () => {
  it("stores the JSON text that loading reads back", () => {
    const storage = stored(null);
    const prefs = { mode: "push_to_talk" as const, threshold_dbfs: -52, hangover_ms: 0 };
    saveVoicePrefs(prefs, storage);
    expect(JSON.parse(storage.items.get("holvane.voice_prefs")!)).toEqual(prefs);
    expect(loadVoicePrefs(storage)).toEqual(prefs);
  });

  it("ignores a failing storage", () => {
    expect(() => saveVoicePrefs(DEFAULT_VOICE_PREFS, throwing)).not.toThrow();
  });
});
