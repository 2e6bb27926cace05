// What the page frame works out from its state on every render.

import { MAGIC_LINK_DEFAULT_COOLDOWN_S } from "../constants";
import type { Snapshot } from "../lib/daemon";
import type { AuthState, LobbyEntry, RoomEntry } from "../lib/records";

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

export function centreTitle(room: RoomEntry | undefined): string {
  if (!room) return "选择一个房间";
  return room.type === "text" ? `#${room.name}` : room.name;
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
