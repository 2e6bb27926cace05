// Loading placeholders: pulsing blocks in the shape of what will come.

export function LobbyRailSkeleton() {
  return (
    <nav className="flex flex-col items-center gap-3 border-r border-base-300 bg-base-300 py-3" aria-busy="true">
      <div className="skeleton h-11 w-11" />
      <div className="divider mx-3 my-0" />
      {[0, 1, 2].map((i) => (
        <div key={i} className="skeleton h-11 w-11" />
      ))}
    </nav>
  );
}

export function LobbySidebarSkeleton() {
  return (
    <aside className="flex flex-col border-r border-base-300 bg-base-100" aria-busy="true">
      <div className="flex min-h-16 items-center border-b border-base-300 px-4">
        <div className="skeleton h-4 w-32" />
      </div>
      <div className="flex flex-col gap-6 p-4">
        {[0, 1].map((group) => (
          <div key={group} className="flex flex-col gap-2">
            <div className="skeleton h-3 w-20" />
            <div className="skeleton h-9 w-full" />
            <div className="skeleton h-9 w-full" />
          </div>
        ))}
      </div>
    </aside>
  );
}

export function MemberListSkeleton() {
  return (
    <aside className="flex flex-col border-l border-base-300 bg-base-100" aria-busy="true">
      <div className="flex min-h-16 items-center px-4">
        <div className="skeleton h-4 w-20" />
      </div>
      <div className="flex flex-col gap-3 px-4">
        {[0, 1, 2, 3].map((row) => (
          <div key={row} className="flex items-center gap-3">
            <div className="skeleton h-8 w-8 shrink-0 rounded-full" />
            <div className="skeleton h-3" style={{ width: `${44 + 8 * row}%` }} />
          </div>
        ))}
      </div>
    </aside>
  );
}

export function MessageListSkeleton() {
  return (
    <div className="flex flex-1 flex-col gap-5 px-6 py-5" aria-busy="true">
      {[0, 1, 2, 3].map((row) => (
        <div key={row} className="flex items-start gap-3">
          <div className="skeleton h-9 w-9 shrink-0" />
          <div className="flex flex-1 flex-col gap-2">
            <div className="skeleton h-3 w-28" />
            <div className="skeleton h-5" style={{ width: `${50 + 15 * (row % 3)}%` }} />
          </div>
        </div>
      ))}
    </div>
  );
}
