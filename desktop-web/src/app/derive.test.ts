import { describe, expect, it } from "vitest";
import type { Snapshot } from "../lib/daemon";
import type { LobbyEntry } from "../lib/records";
import { canManage, centreTitle, currentVoiceRoomID, magicLinkCooldown, pathWord, selectedLobby } from "./derive";

const lobby = (id: string, role: string, rooms: LobbyEntry["rooms"] = []): LobbyEntry => ({
  lobby: { id, name: id },
  member: { role },
  rooms,
});

const voiceRoom = (id: string, network: string) => ({
  id,
  name: id,
  type: "voice",
  position: 0,
  vpn_namespace: network,
});

const inVoice = (network: string): Snapshot => ({
  daemon_available: true,
  status: { network_id: network },
  voice: { joined: true },
});

describe("selectedLobby", () => {
  const lobbies = [lobby("a", "owner"), lobby("b", "member")];
  it.each([
    ["the selected one", "b", "b"],
    ["the first when the selection is gone", "gone", "a"],
    ["the first when none is selected", "", "a"],
  ])("is %s", (_name, selected, expected) => {
    expect(selectedLobby(lobbies, selected)?.lobby.id).toBe(expected);
  });
  it("is none without lobbies", () => {
    expect(selectedLobby([], "a")).toBeUndefined();
  });
});

describe("canManage", () => {
  it.each([
    ["owner", true],
    ["admin", true],
    ["member", false],
    ["guest", false],
    ["Owner", false],
  ])("%s: %s", (role, expected) => {
    expect(canManage(lobby("a", role))).toBe(expected);
  });
  it("is false without a lobby", () => {
    expect(canManage(undefined)).toBe(false);
  });
});

describe("currentVoiceRoomID", () => {
  const lobbies = [
    lobby("a", "owner", [voiceRoom("a1", "net-a"), voiceRoom("a2", "net-shared")]),
    lobby("b", "owner", [voiceRoom("b1", "net-shared"), voiceRoom("b2", "net-b")]),
  ];
  it.each<[string, Snapshot, string]>([
    ["the first matching room over all lobbies", inVoice("net-shared"), "a2"],
    ["a room of a later lobby", inVoice("net-b"), "b2"],
    ["empty for a network of no listed lobby", inVoice("net-elsewhere"), ""],
    ["empty while voice is not joined", { ...inVoice("net-a"), voice: { joined: false } }, ""],
    ["empty before any snapshot", { daemon_available: false }, ""],
  ])("is %s", (_name, snapshot, expected) => {
    expect(currentVoiceRoomID(lobbies, snapshot)).toBe(expected);
  });
  it("never matches a text room's empty network", () => {
    const text = { id: "t", name: "t", type: "text", position: 0, vpn_namespace: "" };
    expect(currentVoiceRoomID([lobby("a", "owner", [text])], inVoice(""))).toBe("");
  });
});

describe("centre title and path word", () => {
  it.each([
    [{ id: "t", name: "闲聊", type: "text", position: 0 }, "#闲聊"],
    [{ id: "v", name: "语音 1", type: "voice", position: 0 }, "语音 1"],
    [undefined, "选择一个房间"],
  ])("titles %j as %s", (room, expected) => {
    expect(centreTitle(room)).toBe(expected);
  });
  it.each<[Snapshot, boolean, string]>([
    [{ daemon_available: true, status: { path_summary: "direct" } }, false, "direct"],
    [{ daemon_available: true, status: { path_summary: "direct" } }, true, "waiting"],
    [{ daemon_available: false }, false, "inactive"],
  ])("path word of %j (connecting %s) is %s", (snapshot, connecting, expected) => {
    expect(pathWord(snapshot, connecting)).toBe(expected);
  });
});

describe("magicLinkCooldown", () => {
  it.each([
    [30, 30],
    [undefined, 60],
    [0, 60],
    ["30", 60],
    [0.4, 1],
    [-5, 1],
  ])("retry_after %j waits %i s", (retryAfter, expected) => {
    expect(magicLinkCooldown(retryAfter)).toBe(expected);
  });
});
