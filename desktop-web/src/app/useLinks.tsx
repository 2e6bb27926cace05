// holvane: links: owns the invite that waits for the sign-in (a newer link
// replaces an older one). A sign-in link's code is exchanged at once; an
// invite that came by link, or waited for the sign-in, joins only once the
// user says so in the dialog. The shell hands each link once; this hook asks
// for the links waiting at the start and hears every later one. Reads
// useSignIn (signed in or not, the code exchange), useLobbies (the lobby
// names it asks with, the list to refresh and the selection a join
// changes), the dialog and useToasts. Its effects run after every other
// hook's.

import { useCallback, useEffect, useRef } from "react";
import type { ConfirmOptions, DialogApi } from "../components/Dialog";
import { callBridge } from "../lib/bridge";
import { parseDeepLink, type DeepLinkTarget } from "../lib/deepLink";
import type { LobbyEntry } from "../lib/records";
import { useLatest } from "../lib/useLatest";
import { deepLinks } from "../shell/shell";
import type { Lobbies } from "./useLobbies";
import type { SignIn } from "./useSignIn";
import type { Toasts } from "./useToasts";

type InviteTarget = DeepLinkTarget & { kind: "invite" };

/** What the page asks before it joins an invite that came by link; the lobby's name when the user knows it already. */
function inviteQuestion(lobbyID: string, lobbies: readonly LobbyEntry[]): ConfirmOptions {
  const lobbyName = lobbies.find((entry) => entry.lobby.id === lobbyID)?.lobby.name;
  return {
    title: "加入大厅？",
    message: (
      <>
        {"收到一个大厅邀请链接。\n"}
        {lobbyName !== undefined && (
          <>
            大厅：<bdi>{lobbyName}</bdi>
            {"\n"}
          </>
        )}
        {`大厅 ID：${lobbyID}\n加入后，大厅成员会看到你的在线状态，其中的消息与文件也会发给你。`}
      </>
    ),
    confirmLabel: "加入",
  };
}

export function useLinks(
  { auth, exchangeCode }: SignIn,
  { lobbies, refreshLobbies, setSelectedLobbyID }: Lobbies,
  dialog: DialogApi,
  { showToast, onError }: Toasts,
): void {
  const signedIn = auth.authenticated;
  const pendingInvite = useRef<DeepLinkTarget | null>(null);
  const latestAuth = useLatest(auth);

  const joinInvite = useCallback(
    async (target: InviteTarget) => {
      try {
        await callBridge("lobbies.join", { lobby_id: target.lobbyID, code: target.code });
        await refreshLobbies();
        setSelectedLobbyID(target.lobbyID);
        showToast("已加入大厅", "success");
      } catch (error) {
        onError(error);
      }
    },
    [refreshLobbies, setSelectedLobbyID, showToast, onError],
  );

  // An invite that came from outside (a link any page could open) joins
  // only once the user says so; one pasted into the join dialog does not
  // ask again.
  const askToJoinInvite = async (target: InviteTarget) => {
    if (await dialog.confirm(inviteQuestion(target.lobbyID, lobbies))) await joinInvite(target);
  };
  const latestAskToJoinInvite = useLatest(askToJoinInvite);

  const handleDeepLink = useCallback(
    async (text: string) => {
      const target = parseDeepLink(text);
      if (!target) {
        showToast("链接无效", "error");
        return;
      }
      if (target.kind === "auth") {
        await exchangeCode(target.code);
        return;
      }
      if (!latestAuth.current.authenticated) {
        // Kept until sign-in; a newer link replaces an older one.
        pendingInvite.current = target;
        showToast("登录后将询问是否加入邀请的大厅", "success");
        return;
      }
      await latestAskToJoinInvite.current(target);
    },
    [exchangeCode, latestAskToJoinInvite, showToast, latestAuth],
  );

  useEffect(() => {
    // The shell hands each link once, to the first ask of a page: handled
    // even when this effect was undone meanwhile (strict mode runs it twice).
    deepLinks
      .current()
      .then((urls) => {
        for (const url of urls) void handleDeepLink(url);
      })
      .catch(() => {});
    return deepLinks.onOpened((urls) => {
      for (const url of urls) void handleDeepLink(url);
    });
  }, [handleDeepLink]);

  useEffect(() => {
    if (!signedIn) return;
    const invite = pendingInvite.current;
    pendingInvite.current = null;
    if (invite?.kind === "invite") void latestAskToJoinInvite.current(invite);
  }, [signedIn, latestAskToJoinInvite]);
}
