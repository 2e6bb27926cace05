import { describe, expect, it } from "vitest";
import { authStateOf, devicesOf, filesOf, lobbiesOf, membersOf, messagesOf, profilesOf, textIn } from "./records";

describe("the checked reader of service records", () => {
  it.each<[string, (answer: unknown) => unknown[], unknown, unknown[]]>([
    [
      "a message whose content is an object",
      messagesOf,
      { messages: [{ id: "m1", user_id: "u1", content: { text: "hi" }, created_at: 5, attachments: '["f1"]' }] },
      [{ id: "m1", user_id: "u1", content: "", created_at: 5, attachments: '["f1"]' }],
    ],
    [
      "messages with every field of the wrong type",
      messagesOf,
      { messages: [{ id: "m2", user_id: 7, content: ["x"], created_at: "5", attachments: ["f1"] }] },
      [{ id: "m2", user_id: "", content: "", created_at: 0, attachments: "" }],
    ],
    [
      "messages without a usable id, and what is no record",
      messagesOf,
      { messages: [{ id: 3, content: "a" }, { content: "b" }, { id: "", content: "c" }, null, "m", 4, ["m"]] },
      [],
    ],
    ["messages that are no list", messagesOf, { messages: { id: "m1" } }, []],
    ["an answer that is no object", messagesOf, "messages", []],
    [
      "a lobby without its record, or without an id, and rooms of the wrong types",
      lobbiesOf,
      {
        lobbies: [
          { lobby: "l1" },
          { lobby: { id: 1, name: "x" } },
          {
            lobby: { id: "l2", name: { zh: "大厅" } },
            member: "owner",
            rooms: [{ id: "r1", name: 5, type: "text", position: "1", vpn_namespace: 9 }, { name: "no id" }, null],
          },
          { lobby: { id: "l3", name: "b" }, member: { role: 1 }, rooms: "r" },
        ],
      },
      [
        {
          lobby: { id: "l2", name: "" },
          member: null,
          rooms: [{ id: "r1", name: "", type: "text", position: 0, vpn_namespace: undefined }],
        },
        { lobby: { id: "l3", name: "b" }, member: { role: undefined }, rooms: [] },
      ],
    ],
    [
      "members without a user id, and an online flag that is a text",
      membersOf,
      { members: [{ user_id: { id: "u" } }, { user_id: "u1", online: "true", role: "admin", voice_room_id: null }] },
      [{ user_id: "u1", online: false, role: "admin", voice_room_id: "" }],
    ],
    [
      "files with a size that is a text",
      filesOf,
      { files: [{ id: "f1", filename: "a.pdf", mime_type: "application/pdf", size_bytes: "10" }, { id: null }] },
      [{ id: "f1", filename: "a.pdf", mime_type: "application/pdf", size_bytes: undefined }],
    ],
    [
      "profiles with a name that is no text",
      profilesOf,
      { profiles: [{ id: "u1", display_name: { first: "美" } }, { display_name: "nobody" }] },
      [{ id: "u1", display_name: "" }],
    ],
    [
      "devices with times of the wrong types",
      devicesOf,
      { devices: [{ id: "d1", name: 1, public_key: "k", last_used: "yesterday", revoked_at: true }] },
      [{ id: "d1", name: "", public_key: "k", last_used: undefined, revoked_at: undefined }],
    ],
  ])("%s", (_name, read, answer, expected) => {
    expect(read(answer)).toEqual(expected);
  });

  it.each<[string, unknown, ReturnType<typeof authStateOf>]>([
    [
      "a signed-in account",
      { authenticated: true, profile: { user: { id: "u1", display_name: "林" } }, extra: 1 },
      { loading: false, authenticated: true, profile: { user: { id: "u1", display_name: "林" } } },
    ],
    [
      "an account whose profile has the wrong types",
      { authenticated: "yes", profile: { user: { id: 5, display_name: ["林"] } } },
      { loading: false, authenticated: false, profile: { user: { id: undefined, display_name: undefined } } },
    ],
    ["no answer", null, { loading: false, authenticated: false, profile: undefined }],
  ])("reads the sign-in state of %s", (_name, answer, expected) => {
    expect(authStateOf(answer)).toEqual(expected);
  });

  it("reads one text of a result, and nothing else", () => {
    expect(textIn({ code: "abc" }, "code")).toBe("abc");
    expect(textIn({ code: 123 }, "code")).toBe("");
    expect(textIn(["code"], "code")).toBe("");
    expect(textIn(null, "code")).toBe("");
  });
});
