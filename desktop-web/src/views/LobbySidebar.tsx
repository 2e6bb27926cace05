// The lobby sidebar: the lobby's name and invite, its text and voice rooms
// with who is in each voice room, and the account footer.

import { useState, type MouseEvent } from "react";
import { PRODUCT_NAME } from "../constants";
import { occupantsOf, roomsOfType, speakingUsers } from "../app/derive";
import { joinClasses } from "../lib/classes";
import type { Snapshot } from "../lib/daemon";
import type { LobbyEntry, MemberEntry, RoomEntry, RoomType } from "../lib/records";
import { ContextMenu, type ContextMenuItem, type OpenMenu } from "../components/ContextMenu";
import { Avatar, IconButton, Spinner, Tooltip } from "../components/widgets";
import { VoiceStatusCard } from "./VoiceStatusCard";

export interface LobbySidebarProps {
  lobby: LobbyEntry | undefined;
  selectedRoomID: string;
  connectingRoomID: string;
  snapshot: Snapshot;
  members: readonly MemberEntry[];
  getName: (userID: string) => string;
  busy: boolean;
  canManage: boolean;
  accountName: string | undefined;
  onSelectRoom: (room: RoomEntry) => void;
  onCreateRoom: (type: RoomType) => void;
  onInvite: () => void;
  onRenameRoom: (room: RoomEntry) => void;
  onDeleteRoom: (room: RoomEntry) => void;
  onReorderRoom: (room: RoomEntry, step: -1 | 1) => void;
  onOpenSettings: () => void;
  onLeaveVoice: () => void;
  refreshSnapshot: () => Promise<void>;
  onError: (message: string) => void;
  onCopy: (text: string, label: string) => void;
}

const SECTIONS: { type: RoomType; title: string; icon: string; create: string }[] = [
  { type: "text", title: "文字房间", icon: "#", create: "新建文字房间" },
  { type: "voice", title: "语音房间", icon: "◖", create: "新建语音房间" },
];

export function LobbySidebar(props: LobbySidebarProps) {
  const { lobby, selectedRoomID, connectingRoomID, snapshot, members, getName, busy, canManage } = props;
  const [menu, setMenu] = useState<OpenMenu | null>(null);
  const daemonOnline = snapshot.daemon_available === true;
  const speaking = speakingUsers(snapshot);
  const joinedNetwork = snapshot.voice?.joined === true ? (snapshot.status?.network_id ?? "") : null;
  const manage = lobby !== undefined && canManage;

  // The menu's items and their marks are worked out from the lobby as it is now.
  const openMenu = (event: MouseEvent, room: RoomEntry, ofType: RoomEntry[]) => {
    event.preventDefault();
    event.stopPropagation();
    const index = ofType.findIndex((r) => r.id === room.id);
    const items: ContextMenuItem[] = [{ label: "复制房间 ID", onSelect: () => props.onCopy(room.id, "房间 ID") }];
    if (canManage) {
      items.push(
        { label: "上移", disabled: index <= 0, onSelect: () => props.onReorderRoom(room, -1) },
        { label: "下移", disabled: index >= ofType.length - 1, onSelect: () => props.onReorderRoom(room, 1) },
        { label: "重命名", onSelect: () => props.onRenameRoom(room) },
        { label: "删除房间", danger: true, onSelect: () => props.onDeleteRoom(room) },
      );
    }
    setMenu({ x: event.clientX, y: event.clientY, items });
  };

  const roomRow = (room: RoomEntry, icon: string, ofType: RoomEntry[]) => {
    const selected = room.id === selectedRoomID;
    const connecting = room.id === connectingRoomID;
    const joinedHere =
      room.type === "voice" && joinedNetwork !== null && joinedNetwork === (room.vpn_namespace ?? "") && !connecting;
    const occupants = room.type === "voice" ? occupantsOf(members, room.id) : [];
    return (
      <li key={room.id}>
        <div
          role="button"
          tabIndex={0}
          aria-current={selected ? "true" : undefined}
          data-room={room.id}
          className={joinClasses(
            "group relative flex min-h-9 cursor-pointer items-center gap-2 rounded-field px-2 text-sm text-base-content/65 hover:bg-base-200 hover:text-base-content",
            selected &&
              "bg-base-300 font-medium text-base-content shadow-sm before:absolute before:inset-y-1 before:left-0 before:w-0.5 before:rounded-full before:bg-primary",
            busy && "pointer-events-none opacity-50",
          )}
          onClick={() => {
            if (!busy) props.onSelectRoom(room);
          }}
          onKeyDown={(event) => {
            // Enter on the row itself; the "⋯" button inside it has its own.
            if (event.key === "Enter" && event.target === event.currentTarget && !busy) props.onSelectRoom(room);
          }}
          onContextMenu={(event) => openMenu(event, room, ofType)}
        >
          <span className="w-4 text-center opacity-70">{icon}</span>
          <span className="min-w-0 flex-1 truncate">
            <bdi>{room.name}</bdi>
          </span>
          {connecting && <Spinner />}
          <span className="flex w-6 shrink-0 items-center justify-center">
            {joinedHere && (
              <Tooltip label="已加入" className={joinClasses(canManage && "group-hover:hidden")}>
                <span className="status status-success status-sm" aria-label="已加入" />
              </Tooltip>
            )}
            {canManage && (
              <IconButton
                label="房间操作"
                className={joinClasses(
                  "btn-xs opacity-0 group-hover:opacity-100 focus:opacity-100",
                  joinedHere && "hidden group-hover:inline-flex",
                )}
                onClick={(event) => openMenu(event, room, ofType)}
              >
                ⋯
              </IconButton>
            )}
          </span>
        </div>
        {occupants.length > 0 && (
          <ul className="mb-1 ml-5 border-l border-base-300 pl-2">
            {occupants.map((member) => {
              const talking = speaking.has(member.user_id);
              return (
                <li
                  key={member.user_id}
                  className="flex items-center gap-2 py-1 text-sm"
                  data-occupant={member.user_id}
                >
                  <Avatar name={getName(member.user_id)} size="sm" online />
                  <span
                    className={joinClasses(
                      "min-w-0 flex-1 truncate",
                      talking ? "font-medium text-base-content" : "text-base-content/65",
                    )}
                  >
                    <bdi>{getName(member.user_id)}</bdi>
                  </span>
                  {talking && (
                    <Tooltip label="正在说话">
                      <span className="status status-success status-xs" aria-label="正在说话" />
                    </Tooltip>
                  )}
                </li>
              );
            })}
          </ul>
        )}
      </li>
    );
  };

  const name = props.accountName ?? "Holvane 用户";
  return (
    <aside className="flex min-h-0 flex-col border-r border-base-300 bg-base-100" aria-label="房间">
      <header className="flex min-h-16 items-center justify-between gap-2 border-b border-base-300 px-4">
        <h1 className="truncate font-bold">
          <bdi>{lobby ? lobby.lobby.name : PRODUCT_NAME}</bdi>
        </h1>
        {manage && (
          <button type="button" className="btn btn-ghost btn-sm" onClick={props.onInvite}>
            邀请
          </button>
        )}
      </header>
      <div className="min-h-0 flex-1 overflow-y-auto px-2 py-3">
        {SECTIONS.map(({ type, title, icon, create }) => {
          const rooms = roomsOfType(lobby, type);
          return (
            <section key={type} className="mb-4" aria-label={title}>
              <div className="flex items-center justify-between px-2 pb-1">
                <h2 className="text-xs font-semibold opacity-55">{title}</h2>
                {manage && (
                  <IconButton label={create} className="btn-xs" onClick={() => props.onCreateRoom(type)}>
                    ＋
                  </IconButton>
                )}
              </div>
              {rooms.length === 0 ? (
                <p className="px-2 py-1 text-sm opacity-45">暂无房间</p>
              ) : (
                <ul>{rooms.map((room) => roomRow(room, icon, rooms))}</ul>
              )}
            </section>
          );
        })}
      </div>
      <VoiceStatusCard
        snapshot={snapshot}
        connecting={connectingRoomID !== "" && snapshot.voice?.joined !== true}
        busy={busy}
        onLeave={props.onLeaveVoice}
        refresh={props.refreshSnapshot}
        onError={props.onError}
      />
      <footer className="flex items-center gap-3 border-t border-base-300 bg-base-200 px-3 py-2">
        <Avatar name={name} size="sm" online={daemonOnline} />
        <div className="min-w-0 flex-1">
          <div className="truncate text-sm font-bold">
            <bdi>{name}</bdi>
          </div>
          <div className="text-xs opacity-55">{daemonOnline ? "后台服务在线" : "后台服务离线"}</div>
        </div>
        <IconButton label="设置" onClick={props.onOpenSettings}>
          ⚙
        </IconButton>
      </footer>
      {menu && <ContextMenu x={menu.x} y={menu.y} items={menu.items} onClose={() => setMenu(null)} />}
    </aside>
  );
}
