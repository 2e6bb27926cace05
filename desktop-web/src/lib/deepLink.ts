// Links of the holvane: scheme: holvane://auth?code=<64 hex> completes a
// sign-in, holvane://invite?lobby_id=<32 hex>&code=<16 hex> joins a lobby.

export type DeepLinkTarget = { kind: "auth"; code: string } | { kind: "invite"; lobbyID: string; code: string };

function isHex(text: string, length: number): boolean {
  return text.length === length && /^[0-9a-f]+$/.test(text);
}

/** The target of a link, or null for any text that is not a usable holvane link. */
export function parseDeepLink(text: string): DeepLinkTarget | null {
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  if (url.protocol !== "holvane:") return null;
  // For a scheme without special rules the host is kept as written.
  const host = url.host.toLowerCase();
  const query = url.searchParams;
  if (host === "auth") {
    const code = query.get("code") ?? "";
    return isHex(code, 64) ? { kind: "auth", code } : null;
  }
  if (host === "invite") {
    const lobbyID = query.get("lobby_id") ?? "";
    const code = query.get("code") ?? "";
    return isHex(lobbyID, 32) && isHex(code, 16) ? { kind: "invite", lobbyID, code } : null;
  }
  return null;
}
