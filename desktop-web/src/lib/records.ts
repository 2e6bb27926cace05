// The service's and the account's records as the page reads them from
// bridge results (the servers' replies, passed through unchanged). Only the
// fields the page reads are named; any of them may be missing.

/** The account profile of `auth.status` (the control plane's reply to "who am I"). */
export interface AccountProfile {
  user?: { id?: string; display_name?: string };
}

/** `auth.status`'s answer plus `loading`, true until the first answer. */
export interface AuthState {
  loading: boolean;
  authenticated: boolean;
  profile?: AccountProfile;
  [key: string]: unknown;
}

/** The provider sign-in addresses of `auth.begin`. */
export interface LoginURLs {
  google_url?: string;
  github_url?: string;
}

export type RoomType = "text" | "voice";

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
  member?: { role?: string };
  rooms?: RoomEntry[] | null;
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
  /** The file ids as the text of a JSON array of strings; may be empty or absent. */
  attachments?: string;
}

export interface FileEntry {
  id: string;
  filename?: string;
  mime_type?: string;
  size_bytes?: number;
}
