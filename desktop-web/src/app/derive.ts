// What the page frame works out from its state on every render.

import { MAGIC_LINK_DEFAULT_COOLDOWN_S } from "../constants";
import type { Snapshot } from "../lib/daemon";
import type { AuthState, LobbyEntry, MemberEntry, RoomEntry } from "../lib/records";

/** The lobby whose id is `selectedID`, else the first one, else none. */
export function selectedLobby(lobbies: readonly LobbyEntry[], selectedID: string): LobbyEntry | undefined {
  return lobbies.find((entry) => entry.lobby?.id === selectedID) ?? lobbies[0];
}

export function roomsOf(lobby: LobbyEntry | undefined): RoomEntry[] {
  return Array.isArray(lobby?.rooms) ? lobby.rooms : [];
}

/** Owners and admins see the lobby's management controls; the service decides what it accepts. */
export function canManage(lobby: LobbyEntry | undefined): boolean {
  const role = lobby?.member?.role;
  return role === "owner" || role === "admin";
}

export function myUserID(auth: AuthState): string {
  const id = auth.profile?.user?.id;
  return typeof id === "string" ? id : "";
}

/** The account's display name; absent when the profile has none (an empty name stays empty). */
export function accountName(auth: AuthState): string | undefined {
  const name = auth.profile?.user?.display_name;
  return typeof name === "string" ? name : undefined;
}

/**
 * The room voice runs in: while voice is joined, the first room over all
 * lobbies (in list order) whose network is the daemon's; else empty.
 */
export function currentVoiceRoomID(lobbies: readonly LobbyEntry[], snapshot: Snapshot): string {
  if (snapshot.voice?.joined !== true) return "";
  const network = snapshot.status?.network_id ?? "";
  if (network === "") return "";
  for (const entry of lobbies) {
    const room = roomsOf(entry).find((r) => (r.vpn_namespace ?? "") === network);
    if (room) return room.id;
  }
  return "";
}

/** The centre's title: the page's own prefix, and the room's name, which the page shows isolated. */
export function centreTitle(room: RoomEntry | undefined): { prefix: string; name: string } {
  if (!room) return { prefix: "选择一个房间", name: "" };
  return { prefix: room.type === "text" ? "#" : "", name: room.name };
}

/** The header badge's path word: "waiting" while a voice join runs, else the daemon's summary. */
export function pathWord(snapshot: Snapshot, connecting: boolean): string {
  if (connecting) return "waiting";
  return snapshot.status?.path_summary || "inactive";
}

/**
 * Seconds until another sign-in mail may be asked for: the service's
 * `retry_after`, or a minute when it gives none (missing or 0); at least 1.
 */
export function magicLinkCooldown(retryAfter: unknown): number {
  const seconds = typeof retryAfter === "number" && Number.isFinite(retryAfter) ? retryAfter : 0;
  return Math.max(1, seconds === 0 ? MAGIC_LINK_DEFAULT_COOLDOWN_S : seconds);
}

/** The lobby's rooms of one type, by `position`; equal positions keep the order of the reply. */
export function roomsOfType(lobby: LobbyEntry | undefined, type: string): RoomEntry[] {
  // Array.prototype.sort is stable.
  return roomsOf(lobby)
    .filter((room) => room.type === type)
    .sort((a, b) => (Number(a.position) || 0) - (Number(b.position) || 0));
}

/** Who is in a voice room: the online members whose voice room it is, in member-list order. */
export function occupantsOf(members: readonly MemberEntry[], roomID: string): MemberEntry[] {
  return members.filter((member) => member.online === true && member.voice_room_id === roomID);
}

/** The users speaking now: the owners of the peers whose keys are among the speaking participants. */
export function speakingUsers(snapshot: Snapshot): Set<string> {
  const keys = new Set(
    (snapshot.voice?.participants ?? []).filter((p) => p.speaking === true).map((p) => p.public_key),
  );
  const users = new Set<string>();
  for (const peer of snapshot.peers ?? []) {
    if (peer.user_id && keys.has(peer.public_key)) users.add(peer.user_id);
  }
  return users;
}

export const ROLE_LABELS: Record<string, string> = { owner: "所有者", admin: "管理员", guest: "访客" };

/** A role's badge text: its label, the role itself when it has none, nothing for a plain member. */
export function roleBadge(role: string | undefined): string | null {
  if (role === undefined || role === "member") return null;
  return ROLE_LABELS[role] ?? role;
}

/** A lobby's button text: the first two characters of its name, upper case. */
export function lobbyInitials(name: string): string {
  return Array.from(name).slice(0, 2).join("").toUpperCase();
}

/** The link that invites into a lobby; both values escaped, so any id or code stays one query value. */
export function inviteLinkText(lobbyID: string, code: string): string {
  return `holvane://invite?lobby_id=${encodeURIComponent(lobbyID)}&code=${encodeURIComponent(code)}`;
}
