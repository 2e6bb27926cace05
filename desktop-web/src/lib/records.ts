// The service's and the account's records as the page reads them from
// bridge results (the servers' replies, passed through unchanged). Only the
// fields the page reads are named.
//
// Every such reply goes through one checked reader before the page keeps
// it: a field of the wrong type becomes the field's empty value (an empty
// text, no number, false, an empty list), and a record without its id, or
// one that is no object at all, is skipped. So a view can rely on the types
// below whatever a server sent.

/** Reads one field's value; never fails. */
type Field<T> = (value: unknown) => T;

const text: Field<string> = (value) => (typeof value === "string" ? value : "");
/** A text that may be absent: a value that is no text counts as absent. */
const maybeText: Field<string | undefined> = (value) => (typeof value === "string" ? value : undefined);
const maybeNumber: Field<number | undefined> = (value) =>
  typeof value === "number" && Number.isFinite(value) ? value : undefined;
const number: Field<number> = (value) => maybeNumber(value) ?? 0;
const flag: Field<boolean> = (value) => value === true;

function objectOf(value: unknown): Record<string, unknown> | null {
  return typeof value === "object" && value !== null && !Array.isArray(value)
    ? (value as Record<string, unknown>)
    : null;
}

type Shape = Record<string, Field<unknown>>;
type Read<S extends Shape, K extends keyof S> = {
  [F in keyof S]: F extends K ? NonNullable<ReturnType<S[F]>> : ReturnType<S[F]>;
};

/**
 * A record of `shape`, or null: for a value that is no object, and for one
 * whose `key` (its id, or a record it cannot do without) reads as empty.
 */
function record<S extends Shape, K extends keyof S = never>(shape: S, key?: K): Field<Read<S, K> | null> {
  return (value) => {
    const object = objectOf(value);
    if (!object) return null;
    const out: Record<string, unknown> = {};
    for (const name of Object.keys(shape)) out[name] = shape[name](object[name]);
    if (key !== undefined && (out[key as string] === "" || out[key as string] === null)) return null;
    return out as Read<S, K>;
  };
}

/** The usable records of a list; anything but a list is an empty one. */
function listOf<T>(read: Field<T | null>): Field<T[]> {
  return (value) => (Array.isArray(value) ? value.map(read).filter((entry): entry is T => entry !== null) : []);
}

/** The list under `key` of a bridge result (a result that is no object has none). */
function listIn<T>(key: string, read: Field<T | null>): (answer: unknown) => T[] {
  const list = listOf(read);
  return (answer) => list(objectOf(answer)?.[key]);
}

export interface RoomEntry {
  id: string;
  name: string;
  /** "text" or "voice"; any other value is neither list's. */
  type: string;
  position: number;
  /** The network of a voice room; empty or absent when it has none. */
  vpn_namespace?: string;
}

export interface LobbyEntry {
  lobby: { id: string; name: string };
  member?: { role?: string } | null;
  rooms?: RoomEntry[];
}

export interface MemberEntry {
  user_id: string;
  online?: boolean;
  role?: string;
  voice_room_id?: string;
}

export interface MessageEntry {
  id: string;
  user_id?: string;
  content?: string;
  /** Unix time in seconds. */
  created_at?: number;
  /** The file ids as the text of a JSON array of strings; may be empty. */
  attachments?: string;
}

export interface FileEntry {
  id: string;
  filename?: string;
  mime_type?: string;
  size_bytes?: number;
}

export interface Profile {
  id: string;
  display_name?: string;
}

/** A device of the account as `devices.list` gives it. */
export interface DeviceEntry {
  id: string;
  name?: string;
  public_key?: string;
  /** Unix seconds; absent when never used. */
  last_used?: number;
  /** Set once the device is revoked (a time in seconds, or a text). */
  revoked_at?: number | string;
}

/** The account profile of `auth.status` (the control plane's reply to "who am I"). */
export interface AccountProfile {
  user?: { id?: string; display_name?: string } | null;
}

const ROOM: Field<RoomEntry | null> = record(
  { id: text, name: text, type: text, position: number, vpn_namespace: maybeText },
  "id",
);
const LOBBY: Field<LobbyEntry | null> = record(
  { lobby: record({ id: text, name: text }, "id"), member: record({ role: maybeText }), rooms: listOf(ROOM) },
  "lobby",
);
const MEMBER: Field<MemberEntry | null> = record(
  { user_id: text, online: flag, role: maybeText, voice_room_id: text },
  "user_id",
);
const MESSAGE: Field<MessageEntry | null> = record(
  { id: text, user_id: text, content: text, created_at: number, attachments: text },
  "id",
);
const FILE: Field<FileEntry | null> = record(
  { id: text, filename: text, mime_type: text, size_bytes: maybeNumber },
  "id",
);
const PROFILE: Field<Profile | null> = record({ id: text, display_name: text }, "id");
const DEVICE: Field<DeviceEntry | null> = record(
  {
    id: text,
    name: text,
    public_key: text,
    last_used: maybeNumber,
    revoked_at: (value: unknown) => (typeof value === "number" || typeof value === "string" ? value : undefined),
  },
  "id",
);
const ACCOUNT = record({
  authenticated: flag,
  profile: record({ user: record({ id: maybeText, display_name: maybeText }) }),
});

/** `lobbies` of `lobbies.list`. */
export const lobbiesOf = listIn("lobbies", LOBBY);
/** `members` of `lobbies.members`. */
export const membersOf = listIn("members", MEMBER);
/** `messages` of `messages.list`. */
export const messagesOf = listIn("messages", MESSAGE);
/** `files` of `files.list`. */
export const filesOf = listIn("files", FILE);
/** `profiles` of `profiles.lookup`. */
export const profilesOf = listIn("profiles", PROFILE);
/** `devices` of `devices.list`. */
export const devicesOf = listIn("devices", DEVICE);

/** One text of a bridge result ("" when it has none, or none that is a text). */
export function textIn(answer: unknown, key: string): string {
  return text(objectOf(answer)?.[key]);
}

/** `auth.status`'s answer plus `loading`, true until the first answer. */
export interface AuthState {
  loading: boolean;
  authenticated: boolean;
  profile?: AccountProfile;
}

/** The answer of `auth.status` as the page keeps it. */
export function authStateOf(answer: unknown): AuthState {
  const account = ACCOUNT(answer);
  return { loading: false, authenticated: account?.authenticated ?? false, profile: account?.profile ?? undefined };
}

/** The provider sign-in addresses of `auth.begin`. */
export interface LoginURLs {
  google_url?: string;
  github_url?: string;
}

export type RoomType = "text" | "voice";
