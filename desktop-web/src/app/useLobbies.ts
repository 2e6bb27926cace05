// Lobbies and the selection: owns the lobby list (lobbies.list, polled every
// LOBBY_POLL_MS while signed in), whether it has answered once, and which
// lobby and room are selected (the first lobby until the user picks one).
// Reads useSignIn's signed-in mark. Polls first of the signed-in polls,
// before useDaemon's snapshot and useMembers' member pass.

import { useCallback, useEffect, useState } from "react";
import { LOBBY_POLL_MS } from "../constants";
import { callBridge } from "../lib/bridge";
import { startPoll } from "../lib/poll";
import { lobbiesOf, type LobbyEntry, type RoomEntry } from "../lib/records";
import { roomsOf, selectedLobby } from "./derive";

export interface Lobbies {
  lobbies: LobbyEntry[];
  /** Whether lobbies.list has answered (or failed) once. */
  lobbiesLoaded: boolean;
  /** The lobby shown, its id ("" without one), and the selected room in it. */
  lobby: LobbyEntry | undefined;
  lobbyID: string;
  selectedRoomID: string;
  room: RoomEntry | undefined;
  refreshLobbies: () => Promise<void>;
  setSelectedLobbyID: (id: string) => void;
  setSelectedRoomID: (update: string | ((old: string) => string)) => void;
  /** Shows another lobby, with no room selected in it. */
  selectLobby: (id: string) => void;
}

export function useLobbies(signedIn: boolean): Lobbies {
  const [lobbies, setLobbies] = useState<LobbyEntry[]>([]);
  const [lobbiesLoaded, setLobbiesLoaded] = useState(false);
  const [selectedLobbyID, setSelectedLobbyID] = useState("");
  const [selectedRoomID, setSelectedRoomID] = useState("");

  const lobby = selectedLobby(lobbies, selectedLobbyID);
  const lobbyID = lobby?.lobby.id ?? "";
  const room = roomsOf(lobby).find((r) => r.id === selectedRoomID);

  const refreshLobbies = useCallback(async () => {
    try {
      const list = lobbiesOf(await callBridge("lobbies.list"));
      setLobbies(list);
      setSelectedLobbyID((old) => (old !== "" ? old : (list[0]?.lobby.id ?? "")));
    } finally {
      setLobbiesLoaded(true);
    }
  }, []);

  useEffect(() => {
    if (!signedIn) return;
    return startPoll(() => refreshLobbies(), LOBBY_POLL_MS);
  }, [signedIn, refreshLobbies]);

  const selectLobby = (id: string) => {
    setSelectedLobbyID(id);
    setSelectedRoomID("");
  };

  return {
    lobbies,
    lobbiesLoaded,
    lobby,
    lobbyID,
    selectedRoomID,
    room,
    refreshLobbies,
    setSelectedLobbyID,
    setSelectedRoomID,
    selectLobby,
  };
}
