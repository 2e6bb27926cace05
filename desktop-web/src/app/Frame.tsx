// The frame every screen shares: a full-height column with the title bar on
// top, and the main screen's four-column grid with the centre's header.

import type { ReactNode } from "react";
import { joinClasses } from "../lib/classes";

/** One screen: the window's whole height, at least 920 px wide, the title bar above its content. */
export function Screen({
  background,
  titleBar,
  children,
}: {
  background: "bg-base-200" | "bg-base-300";
  titleBar: ReactNode;
  children: ReactNode;
}) {
  return (
    <div className={joinClasses("flex h-full min-w-[920px] flex-col", background)}>
      {titleBar}
      {children}
    </div>
  );
}

/** The main grid: rail 72 px, sidebar 272 px, the centre taking the rest (down to 0), members 240 px. */
export function MainGrid({
  rail,
  sidebar,
  centre,
  members,
}: {
  rail: ReactNode;
  sidebar: ReactNode;
  centre: ReactNode;
  members: ReactNode;
}) {
  return (
    <div className="grid min-h-0 flex-1 grid-cols-[72px_272px_minmax(0,1fr)_240px]" data-testid="main-grid">
      {rail}
      {sidebar}
      {centre}
      {members}
    </div>
  );
}

const BADGE_TONE: Record<string, { badge: string; dot: string }> = {
  direct: { badge: "badge-success", dot: "status-success" },
  derp: { badge: "badge-warning", dot: "status-warning" },
  "next-hop": { badge: "badge-warning", dot: "status-warning" },
  waiting: { badge: "badge-primary", dot: "status-primary" },
};
const PLAIN_TONE = { badge: "badge-ghost", dot: "status-neutral" };

/** The network's state in the centre's header: "连接中" while a voice join runs, else the path word. */
export function PathBadge({ word, connecting }: { word: string; connecting: boolean }) {
  const tone = BADGE_TONE[word] ?? PLAIN_TONE;
  return (
    <span className={joinClasses("badge badge-sm gap-2", tone.badge)} data-path={word}>
      <span className={joinClasses("status", tone.dot)} />
      {connecting ? "连接中" : word}
    </span>
  );
}

/** The centre column: base-200, its header on base-100, the content below, nothing spilling out. */
export function CentreColumn({
  title,
  badge,
  children,
}: {
  title: { prefix: string; name: string };
  badge: ReactNode;
  children: ReactNode;
}) {
  return (
    <main className="relative flex min-w-0 flex-col overflow-hidden bg-base-200">
      <header className="flex min-h-16 items-center justify-between gap-4 border-b border-base-300 bg-base-100 px-5">
        <h2 className="truncate text-lg font-semibold">
          {title.prefix}
          {title.name !== "" && <bdi>{title.name}</bdi>}
        </h2>
        {badge}
      </header>
      {children}
    </main>
  );
}
