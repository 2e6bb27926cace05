// The member column: the selected lobby's members, online first.

import { useState } from "react";
import { roleBadge } from "../app/derive";
import { joinClasses } from "../lib/classes";
import type { MemberEntry } from "../lib/records";
import { ContextMenu, type OpenMenu } from "../components/ContextMenu";
import { Avatar, Tooltip } from "../components/widgets";

export interface MemberListProps {
  members: readonly MemberEntry[];
  loading: boolean;
  getName: (userID: string) => string;
  onCopy: (text: string, label: string) => void;
}

export function MemberList({ members, loading, getName, onCopy }: MemberListProps) {
  const [menu, setMenu] = useState<OpenMenu | null>(null);
  const online = members.filter((member) => member.online === true);
  const offline = members.filter((member) => member.online !== true);

  const row = (member: MemberEntry) => {
    const isOnline = member.online === true;
    const badge = roleBadge(member.role);
    return (
      <li
        key={member.user_id}
        className={joinClasses(
          "flex items-center gap-3 rounded-field px-2 py-1.5 hover:bg-base-200",
          !isOnline && "text-base-content/50",
        )}
        onContextMenu={(event) => {
          event.preventDefault();
          setMenu({
            x: event.clientX,
            y: event.clientY,
            items: [
              { label: "复制用户 ID", onSelect: () => onCopy(member.user_id, "用户 ID") },
              { label: "复制显示名", onSelect: () => onCopy(getName(member.user_id), "显示名") },
            ],
          });
        }}
      >
        <Tooltip label={isOnline ? "在线" : "离线"} side="left">
          <Avatar name={getName(member.user_id)} size="sm" online={isOnline} />
        </Tooltip>
        <span className="min-w-0 flex-1 truncate text-sm">
          <bdi>{getName(member.user_id)}</bdi>
        </span>
        {badge !== null && <span className="badge badge-ghost badge-xs">{badge}</span>}
      </li>
    );
  };

  const section = (title: string, list: MemberEntry[], spaced: boolean) =>
    list.length > 0 && (
      <section className={joinClasses(spaced && "mt-4")}>
        <h3 className="px-2 pb-1 text-xs font-semibold opacity-55">
          {title} — {list.length}
        </h3>
        <ul>{list.map(row)}</ul>
      </section>
    );

  return (
    <aside className="flex min-h-0 flex-col border-l border-base-300 bg-base-100" aria-label="成员">
      <div className="flex min-h-16 flex-col justify-center px-4">
        <div className="font-semibold">{loading ? "成员" : `成员 · ${members.length}`}</div>
        {!loading && <div className="text-xs opacity-55">{online.length} 人在线</div>}
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto px-2 pb-3">
        {loading && members.length === 0 ? (
          [42, 54, 66].map((width) => (
            <div key={width} className="flex items-center gap-3 px-2 py-1.5">
              <div className="skeleton h-8 w-8 shrink-0 rounded-full" />
              <div className="skeleton h-3" style={{ width: `${width}%` }} />
            </div>
          ))
        ) : (
          <>
            {section("在线", online, false)}
            {section("离线", offline, online.length > 0)}
          </>
        )}
      </div>
      {menu && <ContextMenu x={menu.x} y={menu.y} items={menu.items} onClose={() => setMenu(null)} />}
    </aside>
  );
}
