// Members: owns the shown lobby's member list and its loading mark. The
// member pass runs every MEMBER_POLL_MS while signed in: presence first (the
// voice room this user is in), then the members; anew, emptied and with the
// loading mark, whenever the lobby or the voice room changes. Answers for a
// lobby no longer shown are dropped. Reads useLobbies (the lobby shown and
// the rooms), useDaemon (whether and where voice runs) and useNames (the
// members' names, asked for again with every load, so that a member's new
// name shows by the next pass). Its pass starts after useDaemon's poll.

import { useCallback, useEffect, useState } from "react";
import { MEMBER_POLL_MS } from "../constants";
import { callBridge } from "../lib/bridge";
import { startPoll } from "../lib/poll";
import { membersOf, type MemberEntry } from "../lib/records";
import { useLatest } from "../lib/useLatest";
import { currentVoiceRoomID } from "./derive";
import type { Daemon } from "./useDaemon";
import type { Lobbies } from "./useLobbies";
import type { Names } from "./useNames";

export interface Members {
  members: MemberEntry[];
  membersLoading: boolean;
  /** Loads the members of the lobby shown now, without the loading mark. */
  reloadMembers: () => Promise<void>;
}

export function useMembers(
  signedIn: boolean,
  { lobbies, lobbyID }: Lobbies,
  { snapshot }: Daemon,
  { refreshNames }: Names,
): Members {
  const [members, setMembers] = useState<MemberEntry[]>([]);
  const [membersLoading, setMembersLoading] = useState(false);
  const voiceRoomID = currentVoiceRoomID(lobbies, snapshot);
  const latestLobbyID = useLatest(lobbyID);

  /** The members of `lobbyIDToLoad`; a failure empties the list. */
  const loadMembers = useCallback(
    async (lobbyIDToLoad: string, showLoading = false) => {
      if (lobbyIDToLoad === "") {
        setMembers([]);
        return;
      }
      if (showLoading) setMembersLoading(true);
      try {
        const list = membersOf(await callBridge("lobbies.members", { lobby_id: lobbyIDToLoad }));
        if (latestLobbyID.current !== lobbyIDToLoad) return;
        setMembers(list);
        void refreshNames(list.map((member) => member.user_id));
      } catch {
        if (latestLobbyID.current === lobbyIDToLoad) setMembers([]);
      } finally {
        setMembersLoading(false);
      }
    },
    [refreshNames, latestLobbyID],
  );

  useEffect(() => {
    if (!signedIn) return;
    return startPoll(async (run) => {
      if (run === 0) setMembers([]);
      await callBridge("presence.update", { voice_room_id: voiceRoomID }).catch(() => {});
      await loadMembers(lobbyID, run === 0);
    }, MEMBER_POLL_MS);
  }, [signedIn, lobbyID, voiceRoomID, loadMembers]);

  const reloadMembers = async () => {
    if (latestLobbyID.current !== "") await loadMembers(latestLobbyID.current);
  };

  return { members, membersLoading, reloadMembers };
}
