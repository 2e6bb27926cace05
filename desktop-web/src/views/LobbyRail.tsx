// The lobby rail: the logo, one button per lobby, and create and join.

import { PRODUCT_NAME } from "../constants";
import { lobbyInitials } from "../app/derive";
import { joinClasses } from "../lib/classes";
import type { LobbyEntry } from "../lib/records";
import { Avatar, Tooltip } from "../components/widgets";

export interface LobbyRailProps {
  lobbies: readonly LobbyEntry[];
  activeID: string;
  onSelect: (lobbyID: string) => void;
  onCreate: () => void;
  onJoin: () => void;
}

function RailButton({ label, onClick, children }: { label: string; onClick: () => void; children: string }) {
  return (
    <Tooltip label={label} side="right">
      <button type="button" aria-label={label} className="btn btn-square btn-ghost" onClick={onClick}>
        {children}
      </button>
    </Tooltip>
  );
}

export function LobbyRail({ lobbies, activeID, onSelect, onCreate, onJoin }: LobbyRailProps) {
  return (
    <nav
      className="flex min-h-0 flex-col items-center gap-3 border-r border-base-300 bg-base-300 py-3"
      aria-label="大厅"
    >
      <Avatar name={PRODUCT_NAME} online />
      <div className="divider mx-3 my-0" />
      <div className="flex min-h-0 flex-1 flex-col items-center gap-2 overflow-y-auto">
        {lobbies.map((entry) => (
          <Tooltip key={entry.lobby.id} label={entry.lobby.name} side="right">
            <button
              type="button"
              aria-label={entry.lobby.name}
              className={joinClasses("btn btn-square", entry.lobby.id === activeID ? "btn-primary" : "btn-ghost")}
              onClick={() => onSelect(entry.lobby.id)}
            >
              <bdi>{lobbyInitials(entry.lobby.name)}</bdi>
            </button>
          </Tooltip>
        ))}
      </div>
      <RailButton label="创建大厅" onClick={onCreate}>
        ＋
      </RailButton>
      <RailButton label="加入大厅" onClick={onJoin}>
        ↗
      </RailButton>
    </nav>
  );
}
