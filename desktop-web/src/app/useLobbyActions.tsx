// Lobby and room actions: creating and joining a lobby, copying its invite
// link, and creating, renaming, deleting and moving its rooms, each asked
// for in the page's dialog and followed by a fresh lobby list. Owns no state.
// Reads useLobbies (the lobby shown, the list to refresh, the selection a
// deleted room leaves), the dialog and useToasts.

import { NAME_MAX_LENGTH } from "../constants";
import type { DialogApi } from "../components/Dialog";
import { callBridge } from "../lib/bridge";
import { textIn, type RoomEntry, type RoomType } from "../lib/records";
import { inviteLinkText, roomsOfType } from "./derive";
import type { Lobbies } from "./useLobbies";
import type { Toasts } from "./useToasts";

export type LobbyActionKind = "createLobby" | "joinLobby" | "invite";

export interface LobbyActions {
  lobbyAction: (kind: LobbyActionKind) => Promise<void>;
  createRoom: (type: RoomType) => Promise<void>;
  renameRoom: (target: RoomEntry) => Promise<void>;
  deleteRoom: (target: RoomEntry) => Promise<void>;
  moveRoom: (target: RoomEntry, step: -1 | 1) => Promise<void>;
}

export function useLobbyActions(
  { lobby, lobbyID, refreshLobbies, setSelectedRoomID }: Lobbies,
  dialog: DialogApi,
  { showToast, onError }: Toasts,
): LobbyActions {
  const lobbyAction = async (kind: LobbyActionKind) => {
    try {
      if (kind === "createLobby") {
        const name = await dialog.promptText("创建大厅", {
          label: "大厅名称",
          placeholder: "例如：周末开黑",
          required: true,
          maxLength: NAME_MAX_LENGTH,
        });
        if (name !== null) await callBridge("lobbies.create", { name });
      } else if (kind === "joinLobby") {
        const values = await dialog.prompt({
          title: "加入大厅",
          fields: [
            { name: "lobby_id", label: "大厅 ID", required: true },
            { name: "code", label: "邀请码", required: true },
          ],
        });
        if (values) await callBridge("lobbies.join", { lobby_id: values.lobby_id, code: values.code });
      } else if (lobby) {
        const invite = await callBridge("lobbies.invite", { lobby_id: lobbyID });
        await navigator.clipboard.writeText(inviteLinkText(lobbyID, textIn(invite, "code")));
        showToast("邀请链接已复制", "success");
      }
      await refreshLobbies();
    } catch (error) {
      onError(error);
    }
  };

  const createRoom = async (type: RoomType) => {
    if (!lobby) return;
    const name = await dialog.promptText(type === "text" ? "新建文字房间" : "新建语音房间", {
      label: "房间名称",
      required: true,
      maxLength: NAME_MAX_LENGTH,
    });
    if (name === null) return;
    try {
      await callBridge("rooms.create", { lobby_id: lobbyID, name, type });
      await refreshLobbies();
    } catch (error) {
      onError(error);
    }
  };

  const renameRoom = async (target: RoomEntry) => {
    const name = await dialog.promptText("重命名房间", {
      label: "房间名称",
      initial: target.name,
      required: true,
      maxLength: NAME_MAX_LENGTH,
    });
    if (name === null || name === target.name) return;
    try {
      await callBridge("rooms.update", { room_id: target.id, name });
      await refreshLobbies();
    } catch (error) {
      onError(error);
    }
  };

  const deleteRoom = async (target: RoomEntry) => {
    const confirmed = await dialog.confirm({
      title: (
        <>
          删除房间「<bdi>{target.name}</bdi>」
        </>
      ),
      message: "其中的消息与文件将一并删除，无法恢复。",
      confirmLabel: "删除",
      danger: true,
    });
    if (!confirmed) return;
    try {
      await callBridge("rooms.delete", { room_id: target.id });
      setSelectedRoomID((old) => (old === target.id ? "" : old));
      await refreshLobbies();
    } catch (error) {
      onError(error);
    }
  };

  // Swaps the room's position with its neighbour's: two updates, then the
  // fresh list. When the second fails, the first stays in force.
  const moveRoom = async (target: RoomEntry, step: -1 | 1) => {
    if (!lobby) return;
    const ofType = roomsOfType(lobby, target.type);
    const neighbour = ofType[ofType.findIndex((r) => r.id === target.id) + step];
    if (!neighbour) return;
    try {
      await callBridge("rooms.update", { room_id: target.id, position: neighbour.position });
      await callBridge("rooms.update", { room_id: neighbour.id, position: target.position });
      await refreshLobbies();
    } catch (error) {
      onError(error);
    }
  };

  return { lobbyAction, createRoom, renameRoom, deleteRoom, moveRoom };
}
