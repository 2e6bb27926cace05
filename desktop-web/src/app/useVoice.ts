// Voice join and leave: owns the room a voice join is connecting to, and
// opening a room (a voice room joins its network, a text room is selected).
// The daemon snapshot, not this hook, says what voice really runs: when the
// daemon leaves voice on its own, the page follows it as after its own leave.
// Reads useLobbies (the selection it changes), useDaemon (whether voice is
// joined; asked again after each step), useMembers (reloaded after each
// step), useBusy (set while a step runs) and useToasts (what failed).

import { useEffect, useRef, useState } from "react";
import { callBridge } from "../lib/bridge";
import { voiceJoined } from "../lib/daemon";
import type { RoomEntry } from "../lib/records";
import { useLatest } from "../lib/useLatest";
import { loadVoicePrefs } from "../lib/voicePrefs";
import { currentVoiceRoomID } from "./derive";
import type { Busy } from "./useBusy";
import type { Daemon } from "./useDaemon";
import type { Lobbies } from "./useLobbies";
import type { Members } from "./useMembers";
import type { Toasts } from "./useToasts";

export interface Voice {
  /** The room a join is connecting to; "" when none runs. */
  connectingRoomID: string;
  /** Whether the daemon has voice joined. */
  joined: boolean;
  /** Whether a join runs and voice is not joined yet. */
  connecting: boolean;
  selectRoom: (target: RoomEntry) => void;
  leaveVoiceRoom: () => Promise<void>;
}

export function useVoice(
  { lobbies, room, setSelectedRoomID }: Lobbies,
  { snapshot, refreshSnapshot }: Daemon,
  { reloadMembers }: Members,
  { setBusy }: Busy,
  { onError }: Toasts,
): Voice {
  const [connectingRoomID, setConnectingRoomID] = useState("");
  const joined = voiceJoined(snapshot);
  const connecting = connectingRoomID !== "" && !joined;
  const latestRoom = useLatest(room);

  // The daemon left the voice room it was in without the page asking (it
  // was restarted, or voice was left from elsewhere): that room stops being
  // the selected one, as after a leave, so the sidebar does not show it as
  // the room the user is in. While a join runs the snapshot may lag behind
  // it, so its room is left alone; a room that voice never reached (a failed
  // join) stays selected. Only a daemon that answers says voice has gone: one
  // out of reach for a while (held still, busy) may come back still in it.
  const voiceRoomID = currentVoiceRoomID(lobbies, snapshot);
  const answering = snapshot.daemon_available === true;
  const joinedRoom = useRef("");
  useEffect(() => {
    if (!answering) return;
    const before = joinedRoom.current;
    joinedRoom.current = voiceRoomID;
    if (before === "" || before === voiceRoomID || connectingRoomID !== "") return;
    setSelectedRoomID((selected) => (selected === before ? "" : selected));
  }, [answering, voiceRoomID, connectingRoomID, setSelectedRoomID]);

  // Joins the room's network with the stored preferences; the bridge leaves
  // another voice room or network itself, and changes nothing when this one
  // is joined already. On a failure the room stays selected: the snapshot
  // shows what the daemon really did.
  const joinVoiceRoom = async (target: RoomEntry) => {
    const networkID = target.vpn_namespace ?? "";
    if (networkID === "") return;
    setBusy(true);
    setConnectingRoomID(target.id);
    setSelectedRoomID(target.id);
    try {
      const prefs = loadVoicePrefs();
      await callBridge("voice.join_network", {
        network_id: networkID,
        mode: prefs.mode,
        threshold_dbfs: prefs.threshold_dbfs,
        hangover_ms: prefs.hangover_ms,
      });
      await refreshSnapshot();
      await callBridge("presence.update", { voice_room_id: target.id }).catch(() => {});
      await reloadMembers();
    } catch (error) {
      onError(error);
    } finally {
      setBusy(false);
      setConnectingRoomID("");
    }
  };

  const leaveVoiceRoom = async () => {
    setBusy(true);
    try {
      await callBridge("voice.leave");
      await callBridge("network.leave");
      await callBridge("presence.update", { voice_room_id: "" }).catch(() => {});
      await refreshSnapshot();
      await reloadMembers();
      if (latestRoom.current?.type === "voice") setSelectedRoomID("");
    } catch (error) {
      onError(error);
    } finally {
      setBusy(false);
    }
  };

  const selectRoom = (target: RoomEntry) => {
    if (target.type === "voice") void joinVoiceRoom(target);
    else setSelectedRoomID(target.id);
  };

  return { connectingRoomID, joined, connecting, selectRoom, leaveVoiceRoom };
}
