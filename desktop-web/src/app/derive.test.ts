import { describe, expect, it } from "vitest";
import type { Snapshot } from "../lib/daemon";
import type { LobbyEntry } from "../lib/records";
import {
  canManage,
  centreTitle,
  currentVoiceRoomID,
  inviteLinkText,
  lobbyInitials,
  magicLinkCooldown,
  occupantsOf,
  pathWord,
  roleBadge,
  roomsOfType,
  selectedLobby,
  speakingUsers,
} from "./derive";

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
    [{ id: "t", name: "闲聊", type: "text", position: 0 }, "#", "闲聊"],
    [{ id: "v", name: "语音 1", type: "voice", position: 0 }, "", "语音 1"],
    [undefined, "选择一个房间", ""],
  ])("titles %j as %s and the name %s", (room, prefix, name) => {
    expect(centreTitle(room)).toEqual({ prefix, name });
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

describe("roomsOfType", () => {
  const room = (id: string, type: string, position: number) => ({ id, name: id, type, position });
  it("sorts one type by position, keeping the reply's order for equal positions", () => {
    const entry = lobby("a", "owner", [
      room("v2", "voice", 2),
      room("t1", "text", 1),
      room("v0", "voice", 0),
      room("t0b", "text", 0),
      room("t0a", "text", 0),
      room("x", "stage", 0),
    ]);
    expect(roomsOfType(entry, "text").map((r) => r.id)).toEqual(["t0b", "t0a", "t1"]);
    expect(roomsOfType(entry, "voice").map((r) => r.id)).toEqual(["v0", "v2"]);
    expect(roomsOfType(undefined, "text")).toEqual([]);
  });
});

describe("voice occupants and speakers", () => {
  it("lists only online members whose voice room it is, in member order", () => {
    const members = [
      { user_id: "a", online: true, voice_room_id: "v1" },
      { user_id: "b", online: false, voice_room_id: "v1" },
      { user_id: "c", online: true, voice_room_id: "v2" },
      { user_id: "d", online: true, voice_room_id: "v1" },
    ];
    expect(occupantsOf(members, "v1").map((m) => m.user_id)).toEqual(["a", "d"]);
  });

  it("finds the speakers by the participants' keys among the peers", () => {
    const snapshot: Snapshot = {
      daemon_available: true,
      peers: [{ public_key: "K1", user_id: "a" }, { public_key: "K2", user_id: "b" }, { public_key: "K3" }],
      voice: {
        joined: true,
        participants: [
          { public_key: "K1", speaking: true },
          { public_key: "K2", speaking: false },
          { public_key: "K3", speaking: true },
          { public_key: "K9", speaking: true },
        ],
      },
    };
    expect([...speakingUsers(snapshot)]).toEqual(["a"]);
    expect(speakingUsers({ daemon_available: false }).size).toBe(0);
  });
});

describe("names on the rail, roles and invite links", () => {
  it.each([
    ["周末开黑", "周末"],
    ["book club", "BO"],
    ["x", "X"],
    ["😀🎮 games", "😀🎮"],
  ])("lobby %j shows %j", (name, expected) => {
    expect(lobbyInitials(name)).toBe(expected);
  });

  it.each([
    ["owner", "所有者"],
    ["admin", "管理员"],
    ["guest", "访客"],
    ["member", null],
    ["moderator", "moderator"],
  ])("role %s has the badge %j", (role, expected) => {
    expect(roleBadge(role)).toBe(expected);
  });

  it("escapes the invite's values, leaving hex ones as they are", () => {
    expect(inviteLinkText("7f3a", "0123456789abcdef")).toBe("holvane://invite?lobby_id=7f3a&code=0123456789abcdef");
    expect(inviteLinkText("a&code=evil", "c d#")).toBe("holvane://invite?lobby_id=a%26code%3Devil&code=c%20d%23");
  });
});
