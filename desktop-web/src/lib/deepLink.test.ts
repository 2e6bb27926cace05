import { describe, expect, it } from "vitest";
import { parseDeepLink } from "./deepLink";

const hex = (n: number, digit = "a") => digit.repeat(n);
const lobby = "0123456789abcdef0123456789abcdef";
const code16 = "fedcba9876543210";

describe("parseDeepLink", () => {
  it.each([
    ["auth with 64 digits", `holvane://auth?code=${hex(64)}`, { kind: "auth", code: hex(64) }],
    ["scheme and host in upper case", `HOLVANE://AUTH?code=${hex(64, "0")}`, { kind: "auth", code: hex(64, "0") }],
    ["invite", `holvane://invite?lobby_id=${lobby}&code=${code16}`, { kind: "invite", lobbyID: lobby, code: code16 }],
    [
      "invite, query reordered",
      `holvane://invite?code=${code16}&lobby_id=${lobby}`,
      { kind: "invite", lobbyID: lobby, code: code16 },
    ],
    ["auth with a trailing slash", `holvane://auth/?code=${hex(64)}`, { kind: "auth", code: hex(64) }],
  ])("accepts %s", (_name, text, target) => {
    expect(parseDeepLink(text)).toEqual(target);
  });

  it.each([
    ["63 digits", `holvane://auth?code=${hex(63)}`],
    ["65 digits", `holvane://auth?code=${hex(65)}`],
    ["upper-case digits", `holvane://auth?code=${hex(64, "A")}`],
    ["a non-hex character", `holvane://auth?code=${hex(63)}g`],
    ["auth without a query", "holvane://auth"],
    ["invite with a 15-digit code", `holvane://invite?lobby_id=${lobby}&code=${code16.slice(1)}`],
    ["invite with a 31-digit lobby", `holvane://invite?lobby_id=${lobby.slice(1)}&code=${code16}`],
    ["invite without a lobby", `holvane://invite?code=${code16}`],
    ["another scheme", `https://auth?code=${hex(64)}`],
    ["another host", `holvane://login?code=${hex(64)}`],
    ["text that is no URL", "not a link"],
    ["empty text", ""],
  ])("refuses %s", (_name, text) => {
    expect(parseDeepLink(text)).toBeNull();
  });
});
