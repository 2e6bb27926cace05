import { describe, expect, it } from "vitest";
import { authorIDs, formatSize, mergeMessages, messageTime, parseAttachmentIds } from "./messages";
import type { MessageEntry } from "./records";

const m = (id: string, created_at: number, content = id, user_id = "u"): MessageEntry => ({
  id,
  created_at,
  content,
  user_id,
});
const ids = (list: MessageEntry[]) => list.map((entry) => entry.id);

describe("mergeMessages", () => {
  it.each<[string, MessageEntry[], MessageEntry[], string[]]>([
    ["sorts by time", [], [m("c", 3), m("a", 1), m("b", 2)], ["a", "b", "c"]],
    ["equal times by id as text: a2 before b1", [], [m("b1", 5), m("a2", 5)], ["a2", "b1"]],
    ['equal times by id as text: "10" before "9"', [], [m("9", 5), m("10", 5)], ["10", "9"]],
    ["adds only new ids", [m("a", 1), m("b", 2)], [m("b", 2), m("c", 3)], ["a", "b", "c"]],
    ["an older page goes before", [m("x", 10)], [m("w", 9), m("v", 8)], ["v", "w", "x"]],
    ["nothing fresh changes nothing", [m("a", 1)], [], ["a"]],
  ])("%s", (_name, kept, fresh, expected) => {
    expect(ids(mergeMessages(kept, fresh))).toEqual(expected);
  });

  it("keeps the known version of an id whose content changed", () => {
    const merged = mergeMessages([m("a", 1, "old")], [m("a", 1, "edited"), m("b", 2)]);
    expect(merged.map((entry) => entry.content)).toEqual(["old", "b"]);
  });
});

describe("authorIDs", () => {
  it("gives each non-empty author once, in order of appearance", () => {
    const list = [m("1", 1, "", "bo"), m("2", 2, "", ""), m("3", 3, "", "al"), m("4", 4, "", "bo")];
    expect(authorIDs([...list, { id: "5" }])).toEqual(["bo", "al"]);
  });
});

describe("parseAttachmentIds", () => {
  it.each<[string | undefined, string[]]>([
    [undefined, []],
    ["", []],
    ["[]", []],
    ['["f1"]', ["f1"]],
    ['[1, "", "f1", null, "f2", "f1"]', ["f1", "f2", "f1"]],
    ['{"id": "f1"}', []],
    ['"f1"', []],
    ["not json", []],
  ])("%j gives %j", (text, expected) => {
    expect(parseAttachmentIds(text)).toEqual(expected);
  });
});

describe("formatSize", () => {
  it.each<[unknown, string]>([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [10239, "10.0 KB"],
    [10240, "10 KB"],
    [1048575, "1024 KB"],
    [1048576, "1.0 MB"],
    [1536 * 1024 * 1024, "1.5 GB"],
    [1024 ** 5, "1024 TB"],
    [-1, "—"],
    [undefined, "—"],
    [Number.NaN, "—"],
    ["1024", "—"],
  ])("%j is %s", (bytes, expected) => {
    expect(formatSize(bytes)).toBe(expected);
  });
});

describe("messageTime", () => {
  const now = new Date(2026, 0, 15, 18, 30);
  const seconds = (date: Date) => date.getTime() / 1000;

  it("shows only the time of a message of today", () => {
    const text = messageTime(seconds(new Date(2026, 0, 15, 8, 5)), now);
    expect(text).toMatch(/^\D*08\D05\D*$/);
  });

  it("puts the date before the time of a message of yesterday", () => {
    const moment = new Date(2026, 0, 14, 9, 7);
    const text = messageTime(seconds(moment), now);
    // The locale's own date text of that day, a space, then its time as today's is shown.
    const date = moment.toLocaleDateString();
    expect(text.startsWith(`${date} `), text).toBe(true);
    expect(text.slice(date.length + 1)).toMatch(/^\D*09\D07\D*$/);
  });
});
